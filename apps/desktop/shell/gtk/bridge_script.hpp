#pragma once
// Injected into the top frame, in the bridge's own script world (the page's scripts and embedded
// frames cannot reach the message handler). It relays the page's calls, which arrive as DOM events,
// and starts window moves from the page's drag regions.
namespace corvella {

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.native;
  const reply = (id, ok, body) =>
    document.dispatchEvent(new CustomEvent('corvella:reply', { detail: JSON.stringify(
      ok ? { id, ok: true, value: body } : { id, ok: false, error: body }) }));
  document.addEventListener('corvella:invoke', (ev) => {
    let msg;
    try { msg = JSON.parse(String(ev.detail)); } catch (e) { return; }
    handler.postMessage(JSON.stringify({ cmd: msg.cmd, args: msg.args || {} })).then(
      (text) => { let v = null; try { v = JSON.parse(text); } catch (e) { v = text; } reply(msg.id, true, v); },
      (err) => reply(msg.id, false, err && err.message !== undefined ? err.message : String(err)));
  });
  const call = (cmd) => handler.postMessage(JSON.stringify({ cmd, args: { label: 'main' } })).catch(() => {});
  // Only an element that itself carries the attribute (and not "false") drags the window.
  const isRegion = (el) => el && el.nodeType === 1 && el.hasAttribute('data-drag-region') &&
    el.getAttribute('data-drag-region') !== 'false';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 1 || !isRegion(e.target)) return;
    e.preventDefault();
    call('plugin:window|start_dragging');
  });
  document.addEventListener('dblclick', (e) => {
    if (e.button !== 0 || !isRegion(e.target)) return;
    call('plugin:window|internal_toggle_maximize');
  });
  // Files dropped on the window must not replace the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => { if (!e.defaultPrevented) e.preventDefault(); });
})();
)JS";

}  // namespace corvella
