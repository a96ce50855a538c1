// Shared by both pages: the token, the live link to the gateway and the
// helpers that build the page. Every text from a unit or a config goes into
// the page as text (textContent), never as markup.
'use strict';

const Tum = (() => {
  const TOKEN_KEY = 'tum-web-token';
  // No answer for this long: the link is shown as lost.
  const LOST_AFTER_MS = 4000;
  const LINK_LOST = 'Нет связи со шлюзом — переподключение…';
  const ALARM_WORDS = {
    'ac1-led': 'Статус 1: ТРЕВОГА_С',
    'ac2-led': 'Статус 2: ТРЕВОГА_С',
    'temperature': 'ТРЕВОГА_Т',
  };

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function token() {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  }

  function headers(extra) {
    const h = Object.assign({}, extra || {});
    const t = token();
    if (t) h['Authorization'] = 'Bearer ' + t;
    return h;
  }

  function timeText(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleString('ru-RU');
  }

  function alarmText(alarms) {
    return (alarms || []).map((a) => ALARM_WORDS[a] || a).join(', ');
  }

  function showGateway(g) {
    const box = document.getElementById('gateway');
    const parts = [
      ['Брокер', g.brokerConnected ? 'подключён' : 'не подключён', !g.brokerConnected],
      ['Журнал', (g.journalOnDisk ? 'на диске' : 'в памяти') +
        (g.journalError ? ' (повреждённый отложен: ' + g.journalError + ')' : ''), !!g.journalError],
      ['Событий в журнале', String(g.eventsHeld) +
        (g.eventsDropped ? ', потеряно ' + g.eventsDropped : ''), false],
    ];
    box.replaceChildren(...parts.map(([label, value, bad]) => {
      const span = el('span', null, bad ? 'bad' : '');
      span.append(el('b', label + ': '), document.createTextNode(value));
      return span;
    }));
    document.getElementById('token-box').hidden = !g.tokenSet && !needToken;
  }

  let needToken = false;

  function askToken(note) {
    needToken = true;
    document.getElementById('token-box').hidden = false;
    document.getElementById('token-note').textContent = note || '';
  }

  // Follows `url` (the gateway's /events) once a second: each answer is
  // every change since the change number of the last one, in the format of
  // Server-Sent Events. Calls onData with each answer's data.
  function follow(url, onData) {
    let lastId = '';
    let lastArrival = Date.now();
    let retryMs = 1000;
    let timer = 0;
    const link = document.getElementById('link');

    async function ask() {
      timer = 0;
      try {
        const h = headers();
        if (lastId) h['Last-Event-ID'] = lastId;
        const response = await fetch(url, {headers: h, cache: 'no-store'});
        if (response.status === 401) {
          askToken('нужен токен');
        } else if (response.ok) {
          const text = await response.text();
          let data = '';
          for (const line of text.split('\n')) {
            if (line.startsWith('id: ')) lastId = line.slice(4);
            else if (line.startsWith('retry: ')) retryMs = Math.max(250, Number(line.slice(7)) || 1000);
            else if (line.startsWith('data: ')) data += line.slice(6);
          }
          if (data) {
            lastArrival = Date.now();
            link.textContent = LINK_LOST;
            onData(JSON.parse(data));
          }
        } else if (response.status === 403) {
          link.textContent = 'Доступ запрещён: без токена шлюз показывает данные только ' +
            'на своём компьютере';
        }
      } catch (e) {
        // The gateway is away: the watchdog below says so, and the next
        // question goes out as usual.
      }
      if (!timer) timer = setTimeout(ask, retryMs);
    }

    setInterval(() => {
      link.hidden = Date.now() - lastArrival < LOST_AFTER_MS;
      document.body.classList.toggle('lost', !link.hidden);
    }, 500);

    document.getElementById('token-save').addEventListener('click', () => {
      sessionStorage.setItem(TOKEN_KEY, document.getElementById('token').value.trim());
      document.getElementById('token').value = '';
      document.getElementById('token-note').textContent = 'сохранён';
      lastId = '';
      if (timer) clearTimeout(timer);
      ask();
    });
    ask();
    return {restart() { lastId = ''; }};
  }

  return {el, headers, timeText, alarmText, showGateway, askToken, follow};
})();
