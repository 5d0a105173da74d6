// Raw gRPC-Web over fetch, for what a generated client cannot show: the text form, malformed
// bodies, oversized messages, and methods the schema does not have.
//
//   const r = await rawCall(be.baseUrl, "/Service/Nope", new Uint8Array(), { text: true });
//   r.status.code === 12; r.messages: Uint8Array[]; r.chunks: what arrived, chunk by chunk
export function frame(flags, payload) {
  const out = new Uint8Array(5 + payload.length);
  out[0] = flags;
  new DataView(out.buffer).setUint32(1, payload.length);
  out.set(payload, 5);
  return out;
}

// Splits a binary body into frames: [{ flags, payload }].
export function parseFrames(bytes) {
  const frames = [];
  let i = 0;
  while (i + 5 <= bytes.length) {
    const n = new DataView(bytes.buffer, bytes.byteOffset + i + 1, 4).getUint32(0);
    frames.push({ flags: bytes[i], payload: bytes.subarray(i + 5, i + 5 + n) });
    i += 5 + n;
  }
  if (i !== bytes.length) throw new Error(`body ends inside a frame at ${i} of ${bytes.length}`);
  return frames;
}

// Decodes a text-form body: one or more padded base64 runs back to back.
export function decodeText(text) {
  const runs = text.match(/[^=]*=*/g).filter((r) => r.length > 0);
  return Buffer.concat(runs.map((r) => Buffer.from(r, "base64")));
}

export function parseTrailer(payload) {
  const t = {};
  for (const line of Buffer.from(payload).toString("latin1").split("\r\n")) {
    const k = line.indexOf(":");
    if (k > 0) t[line.slice(0, k).trim().toLowerCase()] = line.slice(k + 1).trim();
  }
  return { code: Number(t["grpc-status"]), message: decodeURIComponent(t["grpc-message"] ?? ""), trailer: t };
}

// Posts one gRPC-Web request and reads the whole answer, or stops after `ms`.
export async function rawCall(baseUrl, path, body, { text = false, contentType, ms = 10000 } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  const ct = contentType ?? (text ? "application/grpc-web-text" : "application/grpc-web+proto");
  const payload = text && typeof body !== "string" ? Buffer.from(body).toString("base64") : body;
  const res = await fetch(baseUrl + path, {
    method: "POST",
    headers: { "content-type": ct, "x-grpc-web": "1" },
    body: payload,
    signal: ctl.signal,
  });
  const chunks = [];
  try {
    for await (const c of res.body) chunks.push({ bytes: Buffer.from(c), at: Date.now() });
  } catch (e) {
    if (!ctl.signal.aborted) throw e;
  } finally {
    clearTimeout(timer);
  }
  const all = Buffer.concat(chunks.map((c) => c.bytes));
  const bytes = text ? decodeText(all.toString("latin1")) : all;
  const frames = parseFrames(bytes);
  const last = frames.at(-1);
  const status = last && last.flags & 0x80 ? parseTrailer(last.payload) : null;
  return {
    res,
    chunks,
    frames,
    messages: frames.filter((f) => !(f.flags & 0x80)).map((f) => f.payload),
    status,
  };
}
