// The page's player Worker: decodes a row that is not converted yet, as
// the batch would (the converter for IMA ADPCM, the unpacker's --wav for
// 16-bit PCM), and reads a WAVE file's waveform. The page posts the
// compiled modules once, then:
//   { id, decode, pcm }: decode (a Blob, a .wem) converted into memory:
//     { id, status, diagnostic, wav } (wav transferred), or { id, kept,
//     info } for a .wem that --wav keeps as it is, or { id, failure };
//   { id, peaks, columns }: peaks (a Blob, a 16-bit PCM WAVE file) read
//     as min and max per column, every channel together, from -1 to 1:
//     { id, peaks (a Float32Array, min then max for each column; a column
//     with no sample has min above max), seconds }, or { id, failure }.
import { converter, wav_converter, wem_header } from './quillmere.mjs';

let convert = null, convert_pcm = null;

self.onmessage = async ({ data }) => {
    if (data.module) {
        convert = converter(data.module);
        convert_pcm = wav_converter(data.unpack_module);
        return;
    }
    try {
        if (data.decode) {
            const bytes = new Uint8Array(await data.decode.arrayBuffer());
            const head = bytes.subarray(0, 64 << 10);
            // (A .wem that is neither IMA ADPCM nor 16-bit PCM: --wav's
            // own test of it, through to_wav, says it is kept.)
            const r = data.pcm || wem_header(head, bytes.length).codec !== 0x0002
                ? await convert_pcm(bytes) : await convert(bytes);
            if (r.kept) {
                self.postMessage({ id: data.id, kept: true, info: wem_header(head, bytes.length) });
                return;
            }
            const wav = r.wav.slice();
            self.postMessage({ id: data.id, status: r.status, diagnostic: r.diagnostic, wav }, [wav.buffer]);
        } else if (data.peaks) {
            self.postMessage({ id: data.id, ...peaks_of(new Uint8Array(await data.peaks.arrayBuffer()), data.columns) });
        }
    } catch (e) {
        self.postMessage({ id: data.id, failure: String(e?.message ?? e) });
    }
};

// The min and max of each column's samples, from a WAVE file's "fmt " and
// "data" chunks (16-bit PCM, little-endian, interleaved).
function peaks_of(wav, columns) {
    const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
    const tag = (at) => String.fromCharCode(wav[at], wav[at + 1], wav[at + 2], wav[at + 3]);
    let channels = 0, rate = 0, data_at = -1, data_size = 0;
    for (let at = 12; at + 8 <= wav.length;) {
        const size = view.getUint32(at + 4, true);
        if (tag(at) === 'fmt ' && at + 16 <= wav.length) {
            channels = view.getUint16(at + 10, true);
            rate = view.getUint32(at + 12, true);
        } else if (tag(at) === 'data') {
            data_at = at + 8;
            data_size = Math.min(size, wav.length - data_at);
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (data_at < 0 || !channels || !rate) return { failure: 'not a WAVE file of 16-bit PCM' };
    const frames = Math.floor(data_size / (2 * channels));
    const samples = new Int16Array(wav.buffer.slice(wav.byteOffset + data_at, wav.byteOffset + data_at + frames * channels * 2));
    const peaks = new Float32Array(2 * columns);
    for (let x = 0; x < columns; ++x) {
        const from = Math.floor((x * frames) / columns) * channels;
        const to = Math.floor(((x + 1) * frames) / columns) * channels;
        let lo = 32767, hi = -32768;
        for (let i = from; i < to; ++i) {
            const v = samples[i];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        peaks[2 * x] = lo / 32768;
        peaks[2 * x + 1] = hi / 32768;
    }
    return { peaks, seconds: frames / rate };
}
