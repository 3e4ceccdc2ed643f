// Wire encoding of the bridge: JSON text frames, and binary frames laid out as
// [u32 big-endian header length][header JSON][raw body].

export interface BinaryFrame {
    header: Record<string, unknown>;
    body: Uint8Array;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });

export function decodeBinaryFrame(data: ArrayBuffer | Uint8Array): BinaryFrame {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    if (bytes.byteLength < 4) throw new Error("binary frame shorter than its length prefix");
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const headerLength = view.getUint32(0, false);
    if (headerLength > bytes.byteLength - 4) throw new Error("binary frame header overruns the frame");
    const header: unknown = JSON.parse(decoder.decode(bytes.subarray(4, 4 + headerLength)));
    if (header === null || typeof header !== "object" || Array.isArray(header)) {
        throw new Error("binary frame header is not a JSON object");
    }
    return { header: header as Record<string, unknown>, body: bytes.subarray(4 + headerLength) };
}

export function encodeBinaryFrame(header: Record<string, unknown>, body: Uint8Array): Uint8Array {
    const headerBytes = encoder.encode(JSON.stringify(header));
    const frame = new Uint8Array(4 + headerBytes.byteLength + body.byteLength);
    new DataView(frame.buffer).setUint32(0, headerBytes.byteLength, false);
    frame.set(headerBytes, 4);
    frame.set(body, 4 + headerBytes.byteLength);
    return frame;
}

export function bytesToBase64(bytes: Uint8Array): string {
    // btoa takes a "binary string"; build it in chunks so large payloads do not overflow the
    // argument limit of String.fromCharCode.
    const chunk = 0x8000;
    let binary = "";
    for (let i = 0; i < bytes.length; i += chunk) {
        binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
}
