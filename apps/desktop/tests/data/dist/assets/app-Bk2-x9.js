// The fixture page's side of the bridge, for the window tests.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marrowlark;
window.mlk = {
  ready: true,
  events: [],
  channel: [],
  invoke(cmd, args) {
    return handler.postMessage({ cmd, args }).then(
      (answer) => (typeof answer === 'string' ? JSON.parse(answer) : answer),
      (error) => ({ ok: false, error: 'the bridge failed: ' + String(error) }),
    );
  },
};
window.__marrowlarkEvent = (name, payload) => window.mlk.events.push({ name, payload });
window.__marrowlarkChannel = (id, message) => window.mlk.channel.push({ id, message });
document.getElementById('status').textContent = 'module ran';
