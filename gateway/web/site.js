// The site page: one row per unit, live.
'use strict';

(() => {
  const units = new Map(); // name -> the unit's last summary, with `receivedAt`
  const body = document.querySelector('#units tbody');
  const filter = document.getElementById('filter');
  const stateFilter = document.getElementById('state');
  const sort = document.getElementById('sort');

  function troubled(u) {
    return !u.online || (u.alarms && u.alarms.length > 0);
  }

  function ageSeconds(u) {
    if (u.replyAgeMs < 0) return '';
    return String(Math.floor((Date.now() - u.receivedAt) / 1000));
  }

  function recordText(r) {
    if (!r) return '';
    return '№' + r.number + ' ' + r.date + ' ' + r.time + ' ' + r.leds + ' ' + r.temperature;
  }

  function row(u) {
    const tr = Tum.el('tr');
    tr.dataset.unit = u.name;
    if (!u.online) tr.classList.add('offline');
    if (u.alarms && u.alarms.length) tr.classList.add('alarm');
    const name = Tum.el('td');
    const a = Tum.el('a', u.name);
    a.href = '/unit?name=' + encodeURIComponent(u.name);
    name.append(a);
    tr.append(name,
      Tum.el('td', (u.online ? 'на связи с ' : 'нет связи с ') + Tum.timeText(u.since), 'state'),
      Tum.el('td', u.temperature, 'temperature'),
      Tum.el('td', u.lower, 'lower'),
      Tum.el('td', u.upper, 'upper'),
      Tum.el('td', u.status1, 'status1'),
      Tum.el('td', u.status2, 'status2'),
      Tum.el('td', Tum.alarmText(u.alarms), 'alarms'),
      Tum.el('td', recordText(u.newest), 'newest'),
      Tum.el('td', ageSeconds(u), 'age'));
    return tr;
  }

  function render() {
    const text = filter.value.trim().toLowerCase();
    const want = stateFilter.value;
    const list = [...units.values()].filter((u) => {
      if (text && !u.name.toLowerCase().includes(text)) return false;
      if (want === 'alarm') return u.alarms && u.alarms.length > 0;
      if (want === 'offline') return !u.online;
      if (want === 'online') return u.online;
      return true;
    });
    list.sort((x, y) => {
      if (sort.value === 'state' && troubled(x) !== troubled(y)) return troubled(x) ? -1 : 1;
      return x.name.localeCompare(y.name, 'ru', {numeric: true});
    });
    body.replaceChildren(...list.map(row));
    document.getElementById('shown').textContent = 'показано ' + list.length + ' из ' + units.size;
  }

  Tum.follow('/events', (data) => {
    Tum.showGateway(data.gateway);
    if (data.full) units.clear();
    for (const u of data.units || []) units.set(u.name, u);
    // Every answer names the units a second or more behind, with the age
    // of their last reply; the others answered within the second.
    const ages = data.ages || {};
    for (const u of units.values()) {
      u.replyAgeMs = u.name in ages ? ages[u.name] : 0;
      u.receivedAt = Date.now() - Math.max(0, u.replyAgeMs);
    }
    render();
  });
  for (const control of [filter, stateFilter, sort])
    control.addEventListener('input', render);
  // The ages run on between answers.
  setInterval(() => {
    for (const tr of body.children) {
      const u = units.get(tr.dataset.unit);
      if (u) tr.querySelector('.age').textContent = ageSeconds(u);
    }
  }, 1000);
})();
