// The inspector's page: the exchanges ferrox keeps, live and newest first, and one of
// them in full, with replay. Captured data is only ever set as text (textContent and
// form values), never as markup; images go through a blob of their captured type.

const token = document.querySelector('meta[name="ferrox-token"]').content;
const $ = (id) => document.getElementById(id);

const state = {
  exchanges: new Map(), // id -> summary
  first: 0, // every id below this one is gone
  selected: 0,
  detail: null, // the selected exchange in full, bodies included
  tunnel: { url: '', local: '' },
  blobURLs: [],
};

// Raster images only: an SVG or HTML body in a blob of its own type would run as a
// document of this origin if someone opened the blob's address.
const imageTypes = new Set([
  'image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif', 'image/bmp',
  'image/x-icon', 'image/vnd.microsoft.icon',
]);

function api(path, options = {}) {
  const headers = { 'X-Ferrox-Token': token, ...(options.headers || {}) };
  return fetch(path, { ...options, headers, cache: 'no-store' });
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function fmtBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function fmtDuration(us) {
  if (us < 1000) return `${us} µs`;
  if (us < 1000000) return `${(us / 1000).toFixed(1)} ms`;
  return `${(us / 1000000).toFixed(2)} s`;
}

function fmtTime(ms) {
  const t = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

function kindLabel(ex) {
  if (ex.kind === 'replay') return `replay of #${ex.replayOf}`;
  if (ex.kind === 'ferrox') return 'by ferrox';
  return 'public';
}

// Why ferrox answered a request itself: 401 when basic authentication is on and the
// request lacked the credentials, 502 when the local server gave no answer.
function byFerrox(status) {
  return status === 401
    ? "answered by ferrox: the request lacked the tunnel's credentials"
    : 'made up by ferrox: the local server gave no answer';
}

function fieldValue(fields, name) {
  const lower = name.toLowerCase();
  for (const [n, v] of fields) if (n.toLowerCase() === lower) return v;
  return '';
}

// The text of UTF-8 bytes, or null when they are not UTF-8. A body kept cut may end
// inside a character, which is not held against it.
function utf8(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });
  } catch {
    return null;
  }
}

function printable(text) {
  return !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text);
}

function note(text, error = false) {
  $('note').textContent = text;
  $('note').className = error ? 'error' : '';
}

// ---- The list

function matches(ex) {
  const path = $('filter-path').value.trim();
  const method = $('filter-method').value.trim().toUpperCase();
  const status = $('filter-status').value.trim().toLowerCase().replace(/x+$/, '');
  if (path && !ex.path.includes(path)) return false;
  if (method && (ex.method || 'GET').toUpperCase() !== method) return false;
  if (status && !String(ex.status).startsWith(status)) return false;
  return true;
}

function row(ex) {
  const tr = el('tr');
  tr.dataset.id = ex.id;
  if (ex.id === state.selected) tr.className = 'selected';
  const kind = el('span', `kind ${ex.kind}`, kindLabel(ex));
  const status = el('td', `num status-${String(ex.status)[0]}`, String(ex.status));
  const path = el('td', 'path', ex.path);
  path.title = ex.path;
  const kindCell = el('td');
  kindCell.append(kind);
  tr.append(
    el('td', 'num', String(ex.id)),
    el('td', '', fmtTime(ex.time)),
    kindCell,
    el('td', 'method', ex.method || 'GET'),
    path,
    status,
    el('td', 'num', fmtDuration(ex.duration)),
    el('td', 'num', `${fmtBytes(ex.requestSize)} → ${fmtBytes(ex.answerSize)}`),
  );
  return tr;
}

function renderList() {
  const all = [...state.exchanges.values()].sort((a, b) => b.id - a.id);
  const shown = all.filter(matches);
  $('rows').replaceChildren(...shown.map(row));
  $('empty').hidden = all.length > 0;
  $('count').textContent =
    shown.length === all.length ? `${all.length} kept` : `${shown.length} of ${all.length} shown`;
}

function addAll(data) {
  state.first = data.first;
  for (const ex of data.exchanges) state.exchanges.set(ex.id, ex);
  for (const id of state.exchanges.keys()) if (id < state.first) state.exchanges.delete(id);
  renderList();
}

function showTunnel(tunnel) {
  state.tunnel = tunnel;
  $('tunnel').textContent = tunnel.url
    ? `${tunnel.url}  →  ${tunnel.local}`
    : `Waiting for the tunnel…  (local server ${tunnel.local})`;
}

function setLive(on) {
  $('live').textContent = on ? 'live' : 'offline';
  $('live').className = on ? 'on' : 'off';
}

function listen() {
  const events = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  events.addEventListener('open', () => setLive(true));
  // The browser retries a dropped stream by itself; a refused one (ferrox was started
  // again, with a new token) needs the page loaded again.
  events.addEventListener('error', () => {
    setLive(false);
    if (events.readyState === EventSource.CLOSED) $('live').textContent = 'offline: reload the page';
  });
  events.addEventListener('snapshot', (e) => {
    state.exchanges.clear();
    addAll(JSON.parse(e.data));
  });
  events.addEventListener('exchanges', (e) => addAll(JSON.parse(e.data)));
  events.addEventListener('tunnel', (e) => showTunnel(JSON.parse(e.data)));
  events.addEventListener('clear', (e) => {
    state.exchanges.clear();
    addAll(JSON.parse(e.data));
    select(0);
  });
}

// ---- One exchange

function fieldsTable(table, pairs) {
  table.replaceChildren(
    ...pairs.map(([name, value]) => {
      const tr = el('tr');
      tr.append(el('th', '', name), el('td', '', value));
      return tr;
    }),
  );
  return table;
}

function hexView(bytes) {
  const shown = bytes.subarray(0, 512);
  const lines = [];
  for (let at = 0; at < shown.length; at += 16) {
    const chunk = [...shown.subarray(at, at + 16)];
    const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = chunk.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  if (bytes.length > shown.length) lines.push(`… ${fmtBytes(bytes.length - shown.length)} more`);
  return el('pre', 'hex', lines.join('\n'));
}

function latin1(bytes) {
  let out = '';
  for (let at = 0; at < bytes.length; at += 8192) {
    out += String.fromCharCode(...bytes.subarray(at, at + 8192));
  }
  return out;
}

// The fields of a multipart/form-data body: a file's size, another field's text.
function multipart(bytes, type) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(type);
  if (!m) return null;
  const pieces = latin1(bytes).split(`--${m[1] || m[2]}`);
  if (pieces.length < 2) return null;
  const fields = [];
  for (const piece of pieces.slice(1)) {
    if (piece.startsWith('--')) break;
    const part = piece.replace(/^\r\n/, '');
    const end = part.indexOf('\r\n\r\n');
    if (end < 0) continue;
    const head = part.slice(0, end);
    const value = Uint8Array.from(part.slice(end + 4).replace(/\r\n$/, ''), (c) => c.charCodeAt(0));
    const disposition = /content-disposition:[^\r\n]*/i.exec(head)?.[0] || '';
    const name = /\bname="([^"]*)"/i.exec(disposition)?.[1] ?? '(no name)';
    const file = /\bfilename="([^"]*)"/i.exec(disposition)?.[1];
    const text = utf8(value);
    if (file !== undefined) fields.push([name, `file ${file}, ${fmtBytes(value.length)}`]);
    else fields.push([name, text !== null && printable(text) ? text : fmtBytes(value.length)]);
  }
  return fields;
}

function bodyView(bytes, type) {
  const essence = type.split(';')[0].trim().toLowerCase();
  if (imageTypes.has(essence)) {
    const url = URL.createObjectURL(new Blob([bytes], { type: essence }));
    state.blobURLs.push(url);
    const img = el('img');
    img.alt = `${essence} body`;
    img.src = url;
    return img;
  }
  const text = utf8(bytes);
  const looksJSON = /^\s*[[{]/.test(text ?? '');
  if (text !== null && (essence === 'application/json' || essence.endsWith('+json') || looksJSON)) {
    try {
      return el('pre', 'json', JSON.stringify(JSON.parse(text), null, 2));
    } catch {
      // Cut short or not JSON after all: shown as text below.
    }
  }
  if (text !== null && essence === 'application/x-www-form-urlencoded') {
    return fieldsTable(el('table', 'fields form'), [...new URLSearchParams(text)]);
  }
  if (essence === 'multipart/form-data') {
    const fields = multipart(bytes, type);
    if (fields) return fieldsTable(el('table', 'fields form'), fields);
  }
  if (text !== null && printable(text)) return el('pre', 'text', text);
  return hexView(bytes);
}

// `body`: the bytes fetched and, for a compressed one, how it was decoded and where the
// decoding stopped short of its end, if it did.
function renderBody(box, part, { bytes, decoded, cutAt }) {
  const type = fieldValue(part.headers, 'Content-Type');
  const meta = el('p', 'meta', part.size ? `${fmtBytes(part.size)}${type ? ` · ${type}` : ''}` : 'No body');
  box.replaceChildren(meta);
  if (!part.size) return;
  if (part.kept < part.size) {
    box.append(el('p', 'meta cut',
      `Only the first ${fmtBytes(part.kept)} of ${fmtBytes(part.size)} were kept.`));
  }
  if (decoded) box.append(el('p', 'meta', `Shown decompressed (${decoded}).`));
  if (cutAt) {
    box.append(el('p', 'meta cut', `Only the first ${fmtBytes(Number(cutAt))} of the decompressed body are shown.`));
  }
  box.append(bodyView(bytes, type));
}

async function fetchBody(id, which, part) {
  const none = { bytes: new Uint8Array(), decoded: null, cutAt: null };
  if (!part.size) return none;
  const res = await api(`/api/exchanges/${id}/${which}/body`);
  if (!res.ok) return none;
  return {
    bytes: new Uint8Array(await res.arrayBuffer()),
    decoded: res.headers.get('X-Ferrox-Decoded'),
    cutAt: res.headers.get('X-Ferrox-Decoded-Cut'),
  };
}

function markSelected() {
  for (const tr of $('rows').children) {
    tr.className = Number(tr.dataset.id) === state.selected ? 'selected' : '';
  }
}

async function select(id) {
  state.selected = id;
  markSelected();
  $('editor').hidden = true;
  $('curl').hidden = true;
  if (!id) {
    state.detail = null;
    $('exchange').hidden = true;
    $('placeholder').hidden = false;
    return;
  }
  const res = await api(`/api/exchanges/${id}`);
  if (state.selected !== id) return;
  if (!res.ok) {
    $('placeholder').textContent = `Exchange #${id} is no longer kept.`;
    $('exchange').hidden = true;
    $('placeholder').hidden = false;
    return;
  }
  const detail = await res.json();
  const [request, answer] = await Promise.all([
    fetchBody(id, 'request', detail.request),
    fetchBody(id, 'answer', detail.answer),
  ]);
  if (state.selected !== id) return;
  state.detail = {
    ...detail,
    requestBytes: request.bytes,
    requestDecoded: Boolean(request.decoded),
    requestCut: Boolean(request.cutAt),
  };
  for (const url of state.blobURLs) URL.revokeObjectURL(url);
  state.blobURLs = [];

  $('request-line').textContent = `${detail.method || 'GET'} ${detail.path}`;
  fieldsTable($('request-fields'), detail.request.headers);
  renderBody($('request-body'), detail.request, request);
  let answerLine = `${detail.status}`;
  if (detail.kind === 'ferrox') answerLine += ` (${byFerrox(detail.status)})`;
  if (detail.kind === 'replay') answerLine += ` (replay of #${detail.replayOf})`;
  answerLine += ` · ${fmtDuration(detail.duration)}`;
  $('answer-line').textContent = answerLine;
  fieldsTable($('answer-fields'), detail.answer.headers);
  renderBody($('answer-body'), detail.answer, answer);
  note('');
  $('placeholder').hidden = true;
  $('exchange').hidden = false;
}

// ---- Replay and copy

async function replay(edits) {
  const id = state.selected;
  note(`Replaying #${id}…`);
  const res = await api(`/api/exchanges/${id}/replay`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(edits || {}),
  });
  if (!res.ok) {
    note((await res.text()).trim(), true);
    return;
  }
  const summary = await res.json();
  addAll({ first: state.first, exchanges: [summary] });
  await select(summary.id);
  note(`Replay of #${id}: ${summary.status}`);
}

// The request's header fields as a replay or a curl command sends them: a body shown
// decompressed as text goes as it is shown, so its Content-Encoding no longer applies.
function sentHeaders(d) {
  if (!d.requestDecoded || utf8(d.requestBytes) === null) return d.request.headers;
  return d.request.headers.filter(([n]) => !/^content-encoding$/i.test(n));
}

function openEditor() {
  const d = state.detail;
  $('edit-method').value = d.method || 'GET';
  $('edit-path').value = d.path;
  $('edit-headers').value = sentHeaders(d).map(([n, v]) => `${n}: ${v}`).join('\n');
  const body = $('edit-body');
  const text = utf8(d.requestBytes);
  body.disabled = false;
  body.placeholder = '';
  if (d.request.kept < d.request.size || d.requestCut) {
    body.value = '';
    body.placeholder = 'Only part of the body was kept: write the body to send.';
  } else if (text === null) {
    body.value = '';
    body.disabled = true;
    body.placeholder = `A binary body of ${fmtBytes(d.request.size)}: sent as it came.`;
  } else {
    body.value = text;
  }
  $('editor').hidden = false;
  $('edit-method').focus();
}

function editedRequest() {
  const headers = [];
  for (const line of $('edit-headers').value.split('\n')) {
    if (!line.trim()) continue;
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`Not a header field: ${line}`);
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  const edits = { method: $('edit-method').value.trim(), path: $('edit-path').value, headers };
  if (!$('edit-body').disabled) edits.body = $('edit-body').value;
  return edits;
}

function shellQuote(text) {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

function curlCommand(d) {
  const parts = ['curl'];
  const method = d.method || 'GET';
  if (method !== 'GET') parts.push('-X', shellQuote(method));
  parts.push(shellQuote(`${state.tunnel.local}${d.path}`));
  for (const [name, value] of sentHeaders(d)) {
    if (/^(host|content-length|transfer-encoding)$/i.test(name)) continue;
    parts.push('-H', shellQuote(`${name}: ${value}`));
  }
  let comment = '';
  if (d.request.size) {
    const text = utf8(d.requestBytes);
    if (d.request.kept < d.request.size || d.requestCut)
      comment = '  # the body was kept only in part and is left out';
    else if (text !== null && !text.includes('\0')) parts.push('--data-binary', shellQuote(text));
    else comment = `  # a binary body of ${d.request.size} bytes is left out`;
  }
  return parts.join(' ') + comment;
}

async function copyCurl() {
  const command = curlCommand(state.detail);
  const box = $('curl');
  box.value = command;
  box.hidden = false;
  try {
    await navigator.clipboard.writeText(command);
    note('Copied the curl command.');
  } catch {
    box.select();
    note('Select and copy the command below.');
  }
}

// ---- Wiring

$('rows').addEventListener('click', (e) => {
  const tr = e.target.closest('tr');
  if (tr) select(Number(tr.dataset.id));
});
for (const id of ['filter-path', 'filter-method', 'filter-status']) {
  $(id).addEventListener('input', renderList);
}
$('filters').addEventListener('submit', (e) => e.preventDefault());
$('clear').addEventListener('click', async () => {
  const res = await api('/api/clear', { method: 'POST' });
  if (res.ok) {
    state.exchanges.clear();
    renderList();
    select(0);
  }
});
$('replay').addEventListener('click', () => replay(null));
$('edit').addEventListener('click', openEditor);
$('cancel').addEventListener('click', () => {
  $('editor').hidden = true;
});
$('editor').addEventListener('submit', (e) => {
  e.preventDefault();
  let edits;
  try {
    edits = editedRequest();
  } catch (error) {
    note(error.message, true);
    return;
  }
  $('editor').hidden = true;
  replay(edits);
});
$('copy').addEventListener('click', copyCurl);

listen();
