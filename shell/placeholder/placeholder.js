// Placeholder page of the desktop shell until the web user interface is
// embedded: finds the backend through the shell's bridge the way the real
// interface does (backend_info every 300 ms, then GET /health on 127.0.0.1)
// and shows its state. The token itself is never shown.
const shell = window.quibexShell;
const $ = (id) => document.getElementById(id);
const POLL_MS = 300;
const HINT_AFTER_MS = 8000;

let generation = 0;
// A restart stops the old backend, whose end is reported just after the
// restart answers; that one report must not hide the new backend's start.
let restartedAt = 0;

function setState(state, text) {
  document.body.dataset.backend = state;
  $('state').textContent = text;
  $('restart').hidden = !(state === 'exited' || state === 'failed');
}

function logEvent(text) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString('zh-CN', { hour12: false })}  ${text}`;
  $('events').prepend(li);
  while ($('events').children.length > 8) $('events').lastChild.remove();
}

function resetDetails() {
  for (const id of ['port', 'token', 'health', 'version']) $(id).textContent = '—';
}

async function probe(info) {
  const res = await fetch(`http://127.0.0.1:${info.port}/health`, { cache: 'no-store' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

async function findBackend() {
  const mine = ++generation;
  const started = Date.now();
  setState('starting', '正在启动数据服务…');
  $('hint').hidden = true;
  resetDetails();
  while (mine === generation) {
    let info = null;
    try {
      info = await shell.invoke('backend_info');
    } catch (err) {
      $('error').hidden = false;
      $('error').textContent = String(err);
    }
    if (info && typeof info.port === 'number' && typeof info.token === 'string') {
      $('port').textContent = String(info.port);
      $('token').textContent = /^[0-9a-f]{32}$/.test(info.token) ? '已获取（32 位）' : `已获取（${info.token.length} 位）`;
      try {
        const health = await probe(info);
        if (mine !== generation) return;
        $('health').textContent = health.status === 'ok' ? '正常' : String(health.status);
        $('version').textContent = String(health.version ?? '—');
        setState('ready', '数据服务已就绪');
        return;
      } catch (err) {
        $('health').textContent = `未通过（${err.message || err}）`;
      }
    }
    if (Date.now() - started > HINT_AFTER_MS) $('hint').hidden = false;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
}

async function restart() {
  $('restart').disabled = true;
  $('error').hidden = true;
  try {
    await shell.invoke('restart_backend');
    logEvent('已请求重新启动');
    restartedAt = Date.now();
    findBackend();
  } catch (err) {
    setState('failed', '数据服务无法启动');
    $('error').hidden = false;
    $('error').textContent = String(err);
  } finally {
    $('restart').disabled = false;
  }
}

if (!shell) {
  setState('failed', '此页面需要在 quibex 桌面程序中打开');
} else {
  shell.listen('backend-ready', () => logEvent('backend-ready'));
  shell.listen('backend-exited', (e) => {
    logEvent(`backend-exited（${e.payload === null ? '被信号结束' : `退出码 ${e.payload}`}）`);
    if (restartedAt && Date.now() - restartedAt < 3000) {
      restartedAt = 0;
      return;
    }
    generation++;
    resetDetails();
    setState('exited', '数据服务已退出');
  });
  $('restart').addEventListener('click', restart);
  shell.paths().then((p) => { $('data-dir').textContent = p.dataDir; }).catch(() => {});
  findBackend();
}
