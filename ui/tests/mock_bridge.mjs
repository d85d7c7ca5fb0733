// The scripted core that browser tests install before the page loads: every
// call is recorded; answers come from a table ({ok}, {err}, {hold}) and
// otherwise fail as an unbuilt command does. Events are dispatched with
// window.__velk.dispatch, and page emits loop back to the page.

export function installMockBridge(table) {
  const answers = table;
  const held = new Map();
  window.__calls = [];
  window.__answers = answers;
  window.__release = (cmd, outcome) => {
    const waiting = held.get(cmd) ?? [];
    held.delete(cmd);
    for (const { resolve, reject } of waiting) "err" in outcome ? reject(outcome.err) : resolve(outcome.ok);
  };
  window.__velkMock = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args, at: Date.now() });
      if (cmd === "plugin:event|emit") {
        queueMicrotask(() => window.__velk.dispatch(args.event, args.payload));
        return Promise.resolve(null);
      }
      // A kept-list read may be scripted per key, as "velk_chat_kept|devices".
      const keyed = typeof args?.key === "string" ? `${cmd}|${args.key}` : cmd;
      const name = keyed in window.__answers ? keyed : cmd;
      const queue = window.__answers[name];
      const outcome = Array.isArray(queue) ? (queue.length > 1 ? queue.shift() : queue[0]) : queue;
      if (!outcome) return Promise.reject(new Error(`command ${cmd} is not available in this build yet`));
      if (outcome.hold) {
        return new Promise((resolve, reject) => {
          held.set(name, [...(held.get(name) ?? []), { resolve, reject }]);
        });
      }
      if ("err" in outcome) return Promise.reject(outcome.err);
      return Promise.resolve(structuredClone(outcome.ok));
    },
  };
}
