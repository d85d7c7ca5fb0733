// A scripted core for the stores' tests: what each command answers, in
// order (the last answer repeats), every call kept, events sent by hand.
// Each answer a value ({ ok }), a failure ({ err }), or a call that waits ({ hold }) until released.
export function core(answers: Record<string, unknown[]>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const waiting: Record<string, ((outcome: { ok?: unknown; err?: unknown }) => void)[]> = {};
  const listeners: Record<string, Set<(payload: unknown) => void>> = {};
  const invoke = (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const queue = answers[cmd] ?? [];
    const next = (queue.length > 1 ? queue.shift() : queue[0]) as { ok?: unknown; err?: unknown; hold?: true } | undefined;
    if (!next) return Promise.reject(new Error(`no ${cmd}`));
    if (next.hold) return new Promise((resolve, reject) => {
      (waiting[cmd] ??= []).push((outcome) => ("err" in outcome ? reject(outcome.err) : resolve(outcome.ok)));
    });
    return "err" in next ? Promise.reject(next.err) : Promise.resolve(structuredClone(next.ok));
  };
  const release = (cmd: string, outcome: { ok?: unknown; err?: unknown }) => waiting[cmd]?.shift()?.(outcome);
  const subscribe = (event: string, listener: (payload: unknown) => void) => {
    (listeners[event] ??= new Set()).add(listener);
    return () => void listeners[event].delete(listener);
  };
  const named = (cmd: string) => calls.filter(([name]) => name === cmd).map(([, args]) => args);
  return { invoke, subscribe, release, named, calls, emit: (event: string, payload: unknown) => listeners[event]?.forEach((listener) => listener(payload)) };
}

