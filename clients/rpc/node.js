// The gRPC-Web client for Node (the terminal client and the tests): the generated `Service` over
// Connect's gRPC-Web transport on HTTP/1.1, as the desktop front-end talks to the back-end. The
// generated message code (clients/gen) is the one the browser page bundles too.
//
//   const client = makeClient("http://127.0.0.1:8080");
//   for await (const ev of client.compressProgress({})) ...
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { Service } from "../gen/rpc_pb.js";

export * from "../gen/rpc_pb.js";
export { ConnectError, Code } from "@connectrpc/connect";

export function makeClient(baseUrl) {
  const transport = createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true });
  return createClient(Service, transport);
}
