// Long test streams: random but valid uninterleaved IMA ADPCM blocks, 36
// bytes a channel (a 4-byte header, 32 code bytes: 64 samples), 48 kHz, in a
// little-endian container, as the native benchmark's inputs. The same seed
// gives the same bytes.
let state = 0x9e3779b97f4a7c15n;
function random32() { // xorshift64*
    state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
    return Number(((state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn) >> 32n);
}
export function make_wem(channels, seconds) {
    const rate = 48000, per_channel = 36, block_size = per_channel * channels;
    const blocks = Math.ceil(seconds * rate / 64);
    const data = Buffer.alloc(blocks * block_size);
    for (let b = 0; b < blocks; ++b)
        for (let c = 0; c < channels; ++c) {
            const at = (b * channels + c) * per_channel;
            const r = random32();
            data.writeUInt16LE(r & 0xffff, at);
            data[at + 2] = (r >>> 16) % 89;
            data[at + 3] = r >>> 24;
            for (let i = 4; i < per_channel; i += 4) data.writeUInt32LE(random32(), at + i);
            data[at + per_channel - 1] &= 0x0f;
        }
    const fmt = Buffer.alloc(24);
    fmt.writeUInt16LE(2, 0); fmt.writeUInt16LE(channels, 2); fmt.writeUInt32LE(rate, 4);
    fmt.writeUInt32LE(rate * block_size / 64, 8); fmt.writeUInt16LE(block_size, 12);
    fmt.writeUInt16LE(4, 14); fmt.writeUInt16LE(6, 16); fmt.writeUInt16LE(0x41, 18);
    const chunk = (id, body) => {
        const h = Buffer.alloc(8);
        h.write(id, 0, 'latin1');
        h.writeUInt32LE(body.length, 4);
        return Buffer.concat([h, body]);
    };
    const chunks = Buffer.concat([chunk('fmt ', fmt), chunk('data', data)]);
    const head = Buffer.alloc(12);
    head.write('RIFF', 0, 'latin1'); head.writeUInt32LE(4 + chunks.length, 4); head.write('WAVE', 8, 'latin1');
    return Buffer.concat([head, chunks]);
}

