#include "web/dashboard_page.hpp"

namespace dz::web {

// The console page until the full dashboard replaces it. The four placeholders are filled per request.
const char* const kDashboardTemplate = R"HTML(<!doctype html>
<html lang="zh-Hant">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>DozuDE Web Console</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; background: #10131a; color: #e8ecf4; }
h1 { font-size: 1.4rem; } code { background: #222836; padding: 0 .3rem; border-radius: 4px; }
#out { white-space: pre-wrap; background: #181d28; padding: 1rem; border-radius: 8px; min-height: 4rem; }
input { width: 70%; padding: .5rem; } button { padding: .5rem 1rem; }
</style>
</head>
<body data-initial-tab="__VIVI_INITIAL_TAB__">
<h1>DozuDE Web Console</h1>
<p>This is the DozuDE agent's local web console. The JSON API lives under <code>/api/</code>.</p>
<p id="auth"></p>
<form id="chat"><input id="msg" placeholder="輸入訊息…" autocomplete="off"> <button>送出</button></form>
<div id="out"></div>
<script>
const VIVI_WEB_TOKEN = __VIVI_WEB_TOKEN_JSON__;
const VIVI_WEB_AUTH_MODE = __VIVI_WEB_AUTH_MODE_JSON__;
const VIVI_WEB_AUTH_MESSAGE = __VIVI_WEB_AUTH_MESSAGE_JSON__;
document.getElementById('auth').textContent = VIVI_WEB_AUTH_MESSAGE;
function headers() {
  const h = {'Content-Type': 'application/json'};
  if (VIVI_WEB_TOKEN) h['X-Vivi-Token'] = VIVI_WEB_TOKEN;
  return h;
}
document.getElementById('chat').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const message = document.getElementById('msg').value;
  const r = await fetch('/api/chat', {method: 'POST', headers: headers(), body: JSON.stringify({message})});
  const j = await r.json();
  document.getElementById('out').textContent = j.reply || j.error || JSON.stringify(j, null, 2);
});
</script>
</body>
</html>
)HTML";

} // namespace dz::web
