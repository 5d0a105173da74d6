// The gRPC-Web client of the tests: the clients' shared Node client (clients/rpc/node.js), the
// generated `Service` over Connect's gRPC-Web transport on HTTP/1.1, and a stream reader.
//
//   const client = makeClient(be.baseUrl);
//   const ticks = await collect(client.subscribeTick({}), { ms: 3500 });
export * from "../../../clients/rpc/node.js";

// Reads a server stream into an array with the arrival time (ms since the call) of each message.
// Stops after `ms` (then the call is cancelled) or after `max` messages, or when the stream ends.
// `start` makes the call, given an AbortSignal: (signal) => client.subscribeTick({}, { signal }).
export async function collect(start, { ms = Infinity, max = Infinity } = {}) {
  const ctl = new AbortController();
  const t0 = Date.now();
  const timer = Number.isFinite(ms) ? setTimeout(() => ctl.abort(), ms) : null;
  const got = [];
  let error = null;
  try {
    for await (const msg of start(ctl.signal)) {
      got.push({ msg, at: Date.now() - t0 });
      if (got.length >= max) {
        ctl.abort();
        break;
      }
    }
  } catch (e) {
    if (!ctl.signal.aborted) error = e;
  } finally {
    if (timer) clearTimeout(timer);
  }
  return { messages: got.map((g) => g.msg), times: got.map((g) => g.at), error };
}
