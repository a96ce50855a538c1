// A unit's page: the panel's fields, its records, an hour of temperature,
// its events and, where allowed, its commands.
'use strict';

(() => {
  const name = new URLSearchParams(location.search).get('name') || '';
  document.getElementById('unit-name').textContent = name;
  let lastCommand = 0; // the id of the last command sent from this page
  document.title = name + ' — блок ЭЛК';

  // The panel's value boxes, Text1 to Text12 by number, with their captions.
  const FIELDS = [
    [1, 'Температура'], [4, 'Порог температуры'], [7, 'Нижний порог температуры'],
    [5, 'Время превышения порога, с'], [8, 'Период ротации'], [10, 'Текущий счетчик ротации'],
    [9, 'Текущее время по компьютеру'], [3, 'Текущее время по ЭЛК'],
    [2, 'Количество вспышек светодиодов'], [6, 'Длительность паузы между вспышками, с'],
    [11, 'Статус 1'], [12, 'Статус 2'],
  ];
  const COMMAND_NAMES = {
    'upper-threshold': 'Порог температуры', 'lower-threshold': 'Нижний порог температуры',
    'overheat-delay': 'Время превышения порога, с', 'rotation-period': 'Период ротации, с',
    'flash-count': 'Количество вспышек светодиодов',
    'flash-pause': 'Длительность паузы между вспышками, с',
    'sync-clock': 'Синхронизация часов', 'delete-records': 'Удаление записей',
  };
  const STATES = {
    waiting: 'ждёт очереди', sent: 'отправлена блоку', answered: 'ответ блока: ',
    refused: 'отклонена: ',
  };
  const ALARMS = {'ac1-led': 'ТРЕВОГА_С (Статус 1)', 'ac2-led': 'ТРЕВОГА_С (Статус 2)',
    'temperature': 'ТРЕВОГА_Т'};

  const fieldBody = document.querySelector('#fields tbody');
  const cells = {};
  for (const [number, caption] of FIELDS) {
    const tr = Tum.el('tr');
    const value = Tum.el('td', '', 'value');
    value.id = 'text' + number;
    cells[number] = value;
    tr.append(Tum.el('th', caption), value);
    fieldBody.append(tr);
  }

  function eventText(e) {
    if (e.kind === 'error') return 'команда ' + (e.command || '') + ' ' + (e.value || '') +
      ' отклонена: ' + (e.error || '');
    switch (e.event) {
    case 'alarm-set': return 'тревога: ' + (ALARMS[e.alarm] || e.alarm) + ', ' + e.temperature + ' °C';
    case 'alarm-cleared': return 'тревога снята: ' + (ALARMS[e.alarm] || e.alarm);
    case 'link-lost': return 'нет связи с блоком';
    case 'link-back': return 'связь с блоком восстановлена';
    case 'line-lost': return 'линия потеряна: ' + (e.device || '') + ' ' + (e.reason || '');
    case 'line-back': return 'линия открыта: ' + (e.device || '');
    default: return e.event || '';
    }
  }

  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, String(v));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function drawChart(points) {
    const box = document.getElementById('chart');
    const W = 640, H = 180, L = 48, R = 8, T = 10, B = 24;
    const chart = svg('svg', {viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: 'img'});
    chart.append(svg('rect', {x: L, y: T, width: W - L - R, height: H - T - B, fill: '#fff',
      stroke: '#999'}));
    if (points.length === 0) {
      chart.append(svg('text', {x: W / 2, y: H / 2, 'text-anchor': 'middle', fill: '#666'},
        'нет данных'));
      box.replaceChildren(chart);
      return;
    }
    // From the oldest value kept (an hour at most), at least the last five
    // minutes.
    const now = Date.now();
    const t0 = Math.min(points[0][0], now - 5 * 60 * 1000);
    let lo = Math.min(...points.map((p) => p[1])), hi = Math.max(...points.map((p) => p[1]));
    if (hi - lo < 10) { lo -= 5; hi += 5; }
    const x = (t) => L + (W - L - R) * Math.max(0, (t - t0)) / (now - t0);
    const y = (v) => T + (H - T - B) * (hi - v) / (hi - lo);
    const d = points.map((p) => `${x(p[0]).toFixed(1)},${y(p[1]).toFixed(1)}`).join(' ');
    chart.append(svg('polyline', {points: d, fill: 'none', stroke: '#c00', 'stroke-width': 2}));
    const last = points[points.length - 1];
    chart.append(svg('circle', {cx: x(last[0]).toFixed(1), cy: y(last[1]).toFixed(1), r: 3,
      fill: '#c00'}));
    const label = (v) => (v / 10).toFixed(1);
    chart.append(svg('text', {x: L - 4, y: T + 10, 'text-anchor': 'end', 'font-size': 11}, label(hi)));
    chart.append(svg('text', {x: L - 4, y: H - B, 'text-anchor': 'end', 'font-size': 11}, label(lo)));
    const since = new Date(t0).toLocaleTimeString('ru-RU', {hour: '2-digit', minute: '2-digit'});
    chart.append(svg('text', {x: L, y: H - 6, 'font-size': 11}, since));
    chart.append(svg('text', {x: W - R, y: H - 6, 'text-anchor': 'end', 'font-size': 11}, 'сейчас'));
    box.replaceChildren(chart);
  }

  function showUnit(u) {
    const state = document.getElementById('unit-state');
    state.textContent = (u.online ? 'на связи с ' : 'нет связи с ') + Tum.timeText(u.since) +
      (u.alarms && u.alarms.length ? ' — ' + Tum.alarmText(u.alarms) : '');
    state.className = 'unit-state' + (u.online ? '' : ' offline') +
      (u.alarms && u.alarms.length ? ' alarm' : '');
    const texts = u.texts || [];
    for (const [number] of FIELDS) cells[number].textContent = texts[number - 1] || '';

    const records = document.querySelector('#records tbody');
    records.replaceChildren(...(u.records || []).map((r) => {
      const tr = Tum.el('tr');
      if (r.newest) tr.classList.add('newest');
      tr.append(Tum.el('td', r.number, 'number'));
      for (const k of ['date', 'time', 'leds', 'temperature'])
        tr.append(Tum.el('td', r.written ? r[k] : (r.missing ? '—' : '')));
      return tr;
    }));
    if (u.history) drawChart(u.history);
    if (u.events) {
      document.querySelector('#events tbody').replaceChildren(...u.events.slice().reverse().map(
        (e) => { const tr = Tum.el('tr'); tr.append(Tum.el('td', Tum.timeText(e.time)),
          Tum.el('td', eventText(e))); return tr; }));
    }
    document.getElementById('commands').hidden = !u.allowCommands;
    const mine = (u.commands || []).find((c) => c.id === lastCommand);
    if (mine) {
      document.getElementById('command-result').textContent = (STATES[mine.state] || mine.state) +
        (mine.state === 'answered' || mine.state === 'refused' ? mine.detail : '');
    }
    document.querySelector('#command-list tbody').replaceChildren(
      ...(u.commands || []).slice().reverse().map((c) => {
        const tr = Tum.el('tr');
        tr.dataset.command = c.id;
        tr.append(Tum.el('td', Tum.timeText(c.time)),
          Tum.el('td', (COMMAND_NAMES[c.command] || c.command) + (c.value ? ' = ' + c.value : '')),
          Tum.el('td', (STATES[c.state] || c.state) +
            (c.state === 'answered' || c.state === 'refused' ? c.detail : ''), 'outcome ' + c.state));
        return tr;
      }));
  }

  Tum.follow('/events?unit=' + encodeURIComponent(name), (data) => {
    Tum.showGateway(data.gateway);
    if (data.missing) document.getElementById('unit-state').textContent = 'нет такого блока';
    if (data.unit) showUnit(data.unit);
  });

  async function send(command, value) {
    const result = document.getElementById('command-result');
    result.textContent = 'отправка…';
    try {
      const response = await fetch('/command', {
        method: 'POST', cache: 'no-store',
        headers: Tum.headers({'Content-Type': 'application/json'}),
        body: JSON.stringify({unit: name, command, value}),
      });
      const answer = await response.json().catch(() => ({}));
      if (response.status === 401) { Tum.askToken('нужен токен'); result.textContent = 'нужен токен'; return; }
      lastCommand = answer.id || 0;
      result.textContent = answer.accepted ? 'принята, ждёт очереди'
        : 'отклонена: ' + (answer.error || response.status);
    } catch (e) {
      result.textContent = 'нет связи со шлюзом';
    }
  }
  document.getElementById('set').addEventListener('click', () =>
    send(document.getElementById('setting').value,
      document.getElementById('value').value.trim().replace(',', '.')));
  document.getElementById('sync-clock').addEventListener('click', () => send('sync-clock', ''));
  document.getElementById('delete-records').addEventListener('click', () => {
    if (confirm('Удалить все записи тревог в блоке?')) send('delete-records', '');
  });
})();
