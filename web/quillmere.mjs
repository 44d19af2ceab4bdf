// quillmere in the browser: the command-line tool compiled to WebAssembly,
// run once per file.
//
//   import { convert } from './quillmere.mjs';
//   const r = await convert(input);  // a Blob, File or Uint8Array
//   r.status      0 or 1, the command line's exit status
//   r.diagnostic  '' or the line the command line prints on stderr, without
//                 its newline
//   r.wav         Uint8Array: the bytes the command line leaves in the
//                 output file, also on failure (a view that may not
//                 cover all of its buffer)
//
// Works on a page and in a (module) Worker. The WebAssembly module is
// compiled once; every conversion gets a fresh instance, which runs the
// tool's main() with the input and output paths, so that nothing of one run
// is left for the next. In a Worker a Blob is read where it lies, as the
// tool reads it (WORKERFS); elsewhere it is read into memory first. The
// output is written to memory (MEMFS) and handed back as it stands when the
// run ends, as a process exit leaves a file.
//
// A failure of the browser itself (an input or output too large for the
// memory the tab can have) rejects the promise with an Error whose message
// says so; the tool's own failures resolve with status 1.
import create_core from './quillmere_core.mjs';

const core_wasm = new URL('./quillmere_core.wasm', import.meta.url);

// Compiles a core's .wasm (by default the one beside this file). The result
// can be posted to Workers, which then need not fetch or compile it again.
export async function compile(url = core_wasm) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
    return WebAssembly.compile(await response.arrayBuffer());
}

// A convert function over an already compiled module, and the factory of
// the core it was compiled from (the default core's, unless another build of
// the same sources is given).
export function converter(module, factory = create_core) {
    return (input) => run(module, factory, input);
}

let default_module = null;

export async function convert(input) {
    default_module ??= compile();
    return run(await default_module, create_core, input);
}

const input_path = '/input.wem';
const worker_dir = '/in';
const output_path = '/output.wav';

async function run(module, factory, input) {
    const is_bytes = input instanceof Uint8Array;
    if (!is_bytes && !(input instanceof Blob))
        throw new TypeError('convert: the input must be a Blob, File or Uint8Array');
    // FileReaderSync, which WORKERFS reads with, exists in Workers only.
    const in_place = !is_bytes && typeof FileReaderSync === 'function';
    let bytes = null;
    if (is_bytes) bytes = input;
    else if (!in_place) bytes = new Uint8Array(await read_blob(input));

    const stderr = [];
    let exit_status = null;
    // The core waits for done() and has no way to hear of a failed
    // instantiation (no memory for another instance, say): that failure
    // rejects the run instead of leaving it pending for ever.
    let instantiation_failed;
    const instantiation = new Promise((_, reject) => { instantiation_failed = reject; });
    const core = await Promise.race([instantiation, factory({
        noInitialRun: true,
        instantiateWasm(imports, done) {
            WebAssembly.instantiate(module, imports).then(
                (instance) => done(instance),
                (e) => instantiation_failed(browser_failure(e)));
            return {};
        },
        // stdin empty, stdout dropped (the tool writes nothing there),
        // stderr kept byte for byte.
        preRun: [(m) => m.FS.init(() => null, () => {}, (c) => stderr.push(c))],
        print() {},
        printErr() {},
        onExit(status) { exit_status = status; },
    })]);
    const fs = core.FS;
    let path = input_path;
    if (in_place) {
        read_ahead(fs.filesystems.WORKERFS);
        fs.mkdir(worker_dir);
        fs.mount(fs.filesystems.WORKERFS,
                 { blobs: [{ name: 'input.wem', data: input }] }, worker_dir);
        path = `${worker_dir}/input.wem`;
    } else {
        fs.writeFile(input_path, bytes, { canOwn: true });
    }
    prepare_output(fs, 4 * input_size(input) + 64);

    let returned;
    try {
        returned = core.callMain([path, output_path]);
    } catch (e) {
        throw browser_failure(e);
    }
    const status = exit_status ?? returned;

    // The output file as the run left it: a view of its storage when that
    // is mostly used, else a copy of the used part.
    const node = fs.lookupPath(output_path).node;
    const contents = node.contents ?? new Uint8Array(0);
    const used = node.usedBytes;
    const wav = 2 * used >= contents.length ? contents.subarray(0, used) : contents.slice(0, used);

    let diagnostic = new TextDecoder().decode(new Uint8Array(stderr));
    if (diagnostic.endsWith('\n')) diagnostic = diagnostic.slice(0, -1);
    return { status, diagnostic, wav };
}

// The output file, with room from the start for the usual output (16-bit
// samples from 4-bit codes: under 4 times the input), so that it is not
// copied over each time it grows (MEMFS grows a large file by an eighth). A
// write that fits lands in place; one that does not goes to MEMFS's own.
function prepare_output(fs, room) {
    const stream = fs.open(output_path, 'w');
    const node = stream.node;
    fs.close(stream);
    node.contents = new Uint8Array(Math.min(room, 2 ** 32));
    node.usedBytes = 0;
    const ops = node.stream_ops;
    node.stream_ops = {
        ...ops,
        write(stream, buffer, offset, length, position, can_own) {
            const contents = stream.node.contents;
            if (!length || !contents || position + length > contents.length)
                return ops.write(stream, buffer, offset, length, position, can_own);
            contents.set(buffer.subarray(offset, offset + length), position);
            stream.node.usedBytes = Math.max(stream.node.usedBytes, position + length);
            stream.node.timestamp = Date.now();
            return length;
        },
    };
}

function input_size(input) {
    return input instanceof Blob ? input.size : input.byteLength;
}

// WORKERFS reads a Blob slice for every read call, and each costs far more
// than the bytes it brings; the tool's reads are small. This reads a window
// of the Blob at a time and serves reads from it. (For one instance's
// WORKERFS: each instance has its own.)
const window_size = 32 << 20;
function read_ahead(workerfs) {
    const read = workerfs.stream_ops.read;
    workerfs.stream_ops.read = (stream, buffer, offset, length, position) => {
        const node = stream.node;
        const blob = node.contents;
        if (position >= blob.size || length === 0) return 0;
        const want = Math.min(length, blob.size - position);
        let w = node.window;
        if (!w || position < w.start || position + want > w.start + w.bytes.length) {
            if (want > window_size) return read(stream, buffer, offset, length, position);
            const end = Math.min(blob.size, position + window_size);
            w = node.window = {
                start: position,
                bytes: new Uint8Array(workerfs.reader.readAsArrayBuffer(blob.slice(position, end))),
            };
        }
        buffer.set(w.bytes.subarray(position - w.start, position - w.start + want), offset);
        return want;
    };
}

async function read_blob(blob) {
    try {
        return await blob.arrayBuffer();
    } catch (e) {
        throw browser_failure(e);
    }
}

// What went wrong in the browser, as one line.
function browser_failure(e) {
    if (e instanceof RangeError || /memory/i.test(String(e?.message ?? e)))
        return new Error('too large for the memory of this tab');
    return new Error(`the browser failed: ${e?.message ?? e}`);
}
