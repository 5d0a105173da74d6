// The gRPC-Web client of the tests: the generated `Service` over Connect's gRPC-Web transport on
// HTTP/1.1, as the desktop front-end talks to the back-end.
//
//   const client = makeClient(be.baseUrl);
//   const ticks = await collect(client.subscribeTick({}), { ms: 3500 });
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { Service } from "../gen/rpc_pb.js";

export * from "../gen/rpc_pb.js";
export { ConnectError, Code } from "@connectrpc/connect";

export function makeClient(baseUrl) {
  const transport = createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true });
  return createClient(Service, transport);
}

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
