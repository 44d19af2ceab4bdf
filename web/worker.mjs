// One conversion at a time: the page posts the compiled module once, then
// files; each file is answered with the result of convert(), its .wav bytes
// as a Blob (which the browser may keep on disk, and which, unlike a buffer
// of 2 GB or more, can be posted), or with the browser's own failure.
import { converter } from './quillmere.mjs';

let convert = null;

self.onmessage = async ({ data }) => {
    if (data.module) {
        convert = converter(data.module);
        return;
    }
    const { id, input } = data;
    try {
        const { status, diagnostic, wav } = await convert(input);
        self.postMessage({ id, status, diagnostic, wav: new Blob([wav], { type: 'audio/wav' }) });
    } catch (e) {
        self.postMessage({ id, failure: String(e?.message ?? e) });
    }
};
