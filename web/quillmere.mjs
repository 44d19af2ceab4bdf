// quillmere in the browser and in Node.js: the command-line tools compiled to
// WebAssembly, run once per file. This is the module's browser entry (its
// package's "browser" and "default" export); quillmere_node.mjs, the "node"
// export, adds what Node.js needs: the .wasm files read from the disk.
//
//   import { convert, unpack } from './quillmere.mjs';
//   const r = await convert(input);  // a Blob, File or Uint8Array
//   r.status      0 or 1, the command line's exit status
//   r.diagnostic  '' or the line the command line prints on stderr, without
//                 its newline
//   r.wav         Uint8Array: the bytes the command line leaves in the
//                 output file, also on failure (a view that may not
//                 cover all of its buffer)
//
//   const members = await unpack(input);  // a bank or package: Blob, File
//                                         // or Uint8Array
//   members[i].path   where quillmere-unpack writes the member under
//                     OUT_DIR ('English(US)/100/7.wem'), '/' between folders
//   members[i].blob   its bytes: a slice of the input, never a copy of a
//                     Blob's bytes
//   and kind, id, language, offset, size, codec: quillmere-unpack -l's
//   fields (id as text: externals' ids are 64-bit; codec a number, or null;
//   kind 'prefetch' for a prefetch copy, only the first bytes of a streamed
//   sound, which is not a whole .wem)
//
// unpack() runs quillmere-unpack -l, the same checks before anything is
// given back, and rejects with an Error whose message is the line that the
// command line prints when INPUT breaks a rule (its diagnostic property too).
//
// Works on a page, in a (module) Worker and in Node.js 20 or later. Each
// WebAssembly module is compiled once; every run gets a fresh instance,
// which runs the tool's main() with its arguments, so that nothing of one
// run is left for the next. In a Worker a Blob is read where it lies, as
// the tool reads it (WORKERFS): unpack() on a page runs in a Worker of its
// own for that, so that a package of gigabytes is never read whole; for
// convert() on a page, and for both in Node.js, a Blob is read into memory
// first. The output is written to memory (MEMFS) and handed back as it
// stands when the run ends, as a process exit leaves a file.
//
// The package's other files (the two cores' .wasm, the Worker's script and
// the modules it imports) are found beside this file, each through a
// new URL('./NAME', import.meta.url) written out in full, which bundlers
// that follow such URLs (Vite, webpack) rewrite to where they put the file.
// Where a bundler does not, set_asset_base(FOLDER) says where they are
// served from. A file that cannot be loaded rejects with
// "quillmere: cannot load URL: WHY" (an HTTP status, say).
//
// A failure of the browser itself (an input or output too large for the
// memory the tab can have) rejects the promise with an Error whose message
// says so; the converter's own failures resolve with status 1.
import create_core from './quillmere_core.mjs';
import create_unpack_core from './quillmere_unpack_core.mjs';

// The package's files, as they lie beside this module. (Each URL written
// out, so that a bundler finds it; the Worker's is where it is started.)
const beside = {
    core: new URL('./quillmere_core.wasm', import.meta.url),
    unpack_core: new URL('./quillmere_unpack_core.wasm', import.meta.url),
};
// The modules that the Worker's script imports, itself first: those that
// set_asset_base()'s folder must hold for unpack() on a page.
const worker_modules = ['quillmere_worker.mjs', 'quillmere.mjs', 'quillmere_core.mjs',
                        'quillmere_unpack_core.mjs'];

const in_node = typeof process === 'object' && typeof process.versions?.node === 'string' &&
    typeof window === 'undefined';

// null, or the folder that set_asset_base() gave.
let asset_base = null;

// The cores' .wasm: beside this module, or in the asset folder.
export let core_url = beside.core;
export let unpack_core_url = beside.unpack_core;

// Where the package's files are served from, for a bundle whose bundler
// left them behind: a folder's URL (a relative one is taken from the page's
// address, or the Worker's), holding quillmere_core.wasm,
// quillmere_unpack_core.wasm and the Worker's modules as the package has
// them. null: beside this module again. Calls after it compile from there.
export function set_asset_base(base) {
    if (base === null || base === undefined) {
        asset_base = null;
    } else {
        const url = new URL(base, globalThis.document?.baseURI ?? globalThis.location?.href ?? import.meta.url);
        if (!url.pathname.endsWith('/')) url.pathname += '/';
        asset_base = url;
    }
    core_url = asset_base ? new URL('quillmere_core.wasm', asset_base) : beside.core;
    unpack_core_url = asset_base ? new URL('quillmere_unpack_core.wasm', asset_base) : beside.unpack_core;
}

// How a file: URL is read, in Node.js (quillmere_node.mjs sets it: this
// file imports no module of Node's own); elsewhere every URL is fetched.
let read_file = null;
export function read_files_with(read) {
    read_file = read;
}

// Compiles a core's .wasm (by default the converter's; a relative URL is
// taken from the asset folder, or from this module). The result can be
// posted to Workers, which then need not fetch or compile it again. A file
// that cannot be loaded, or is not WebAssembly (a host's page for a missing
// file, say), rejects with the line that names it.
export async function compile(url = core_url) {
    url = new URL(url, asset_base ?? import.meta.url);
    try {
        return await WebAssembly.compile(await load(url));
    } catch (e) {
        throw cannot_load(url, e?.message ?? e);
    }
}

async function load(url) {
    if (read_file && url.protocol === 'file:') return read_file(url);
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return response.arrayBuffer();
}

function cannot_load(url, why) {
    return new Error(`quillmere: cannot load ${url}: ${why}`);
}

// Each module compiled once, by its URL; one that failed is tried again by
// the next call.
function compiled_once(url) {
    const key = String(url);
    let module = compiled.get(key);
    if (!module) {
        compiled.set(key, module = compile(url));
        module.catch(() => compiled.delete(key));
    }
    return module;
}
const compiled = new Map();

// A convert function over an already compiled module, and the factory of
// the core it was compiled from (the default core's, unless another build of
// the same sources is given).
export function converter(module, factory = create_core) {
    return (input, options) => run(module, factory, input, options);
}

// options.output: where the output goes instead of memory, an object with
// write(bytes, position) (a Uint8Array to write at that position of the
// output; a throw fails the tool's write, as a full disk does); the result
// then has size, the output's length, and wav null.
export async function convert(input, options) {
    return run(await compiled_once(core_url), create_core, input, options);
}

// An unpack function over an already compiled unpacker module.
export function unpacker(module) {
    return (input) => unpack_with(module, input);
}

export async function unpack(input) {
    return unpack_with(await compiled_once(unpack_core_url), input);
}

// quillmere-unpack -l on the input, its lines as members of the input.
async function unpack_with(module, input) {
    check_input('unpack', input);
    let listed;
    if (input instanceof Blob && !in_place_here() && typeof Worker === 'function' && !in_node) {
        listed = await list_in_worker(module, input);
    } else {
        listed = await list(module, input);
    }
    if (listed.status !== 0) {
        const e = new Error(listed.diagnostic);
        e.diagnostic = listed.diagnostic;
        throw e;
    }
    return members_of(listed.text, input);
}

// Runs quillmere-unpack -l in this thread: { status, diagnostic, text }.
// (Exported for the Worker that unpack() starts on a page.)
export async function list(module, input) {
    const stdout = [];
    const r = await run_tool(module, create_unpack_core, input, ['-l'], null, (c) => stdout.push(c));
    return { status: r.status, diagnostic: r.diagnostic, text: utf8(stdout) };
}

// On a page a Blob cannot be read where it lies: a Worker of this module's
// own does it (quillmere_worker.mjs). It says it is ready once its modules
// are loaded; if it fails before that, they were not, and the browser does
// not say which, nor why: they are fetched again to name the first that
// cannot be.
function list_in_worker(module, input) {
    return new Promise((resolve, reject) => {
        const worker = start_worker();
        let started = false;
        worker.onmessage = ({ data }) => {
            if (data.ready) {
                started = true;
                return;
            }
            worker.terminate();
            if (data.failure !== undefined) reject(new Error(data.failure));
            else resolve(data);
        };
        worker.onerror = (event) => {
            event.preventDefault?.();
            worker.terminate();
            const stopped = new Error(`the browser failed: ${event.message ?? 'the Worker stopped'}`);
            if (started) reject(stopped);
            else unloadable(worker_url()).then((e) => reject(e ?? stopped));
        };
        worker.postMessage({ list: input, module });
    });
}

// (The Worker's script as a bundler that follows it sees it, or in the
// asset folder. Where a bundler put it under a name of its own, the line
// of a script that could not be fetched names the folder it should be in.)
function start_worker() {
    if (asset_base) return new Worker(worker_url(), { type: 'module' });
    return new Worker(new URL('./quillmere_worker.mjs', import.meta.url), { type: 'module' });
}

function worker_url() {
    return new URL(worker_modules[0], asset_base ?? import.meta.url);
}

// The line of the first of the Worker's modules that cannot be fetched,
// or null.
async function unloadable(script) {
    for (const url of worker_modules.map((name) => new URL(name, script))) {
        try {
            const response = await fetch(url);
            if (!response.ok) return cannot_load(url, `HTTP ${response.status}`);
        } catch (e) {
            return cannot_load(url, e?.message ?? e);
        }
    }
    return null;
}

function members_of(text, input) {
    const members = [];
    for (const line of text.split('\n')) {
        if (!line) continue;
        const [kind, id, language, offset, size, codec, path] = line.split('\t');
        const start = Number(offset), end = start + Number(size);
        members.push({
            path, kind, id, language: language === '-' ? null : language,
            offset: start, size: Number(size),
            codec: codec === '-' ? null : parseInt(codec, 16),
            blob: input instanceof Blob ? input.slice(start, end)
                                        : new Blob([input.subarray(start, end)]),
        });
    }
    return members;
}

function check_input(what, input) {
    if (!(input instanceof Uint8Array) && !(typeof Blob === 'function' && input instanceof Blob))
        throw new TypeError(`${what}: the input must be a Blob, File or Uint8Array`);
}

// FileReaderSync, which WORKERFS reads with, exists in Workers only.
function in_place_here() {
    return typeof FileReaderSync === 'function';
}

function utf8(codes) {
    return new TextDecoder().decode(new Uint8Array(codes));
}

const input_path = '/input.wem';
const worker_dir = '/in';
const output_path = '/output.wav';

async function run(module, factory, input, options) {
    check_input('convert', input);
    const sink = options?.output ?? null;
    const r = await run_tool(module, factory, input, [], output_path, null, sink);
    const node = r.fs.lookupPath(output_path).node;
    if (sink) return { status: r.status, diagnostic: r.diagnostic, wav: null, size: node.usedBytes };
    // The output file as the run left it: a view of its storage when that
    // is mostly used, else a copy of the used part.
    const contents = node.contents ?? new Uint8Array(0);
    const used = node.usedBytes;
    const wav = 2 * used >= contents.length ? contents.subarray(0, used) : contents.slice(0, used);
    return { status: r.status, diagnostic: r.diagnostic, wav };
}

// The runs of one compiled module in this thread share a Memory (the cores
// import theirs): a run's fresh instance gets it reset to the clean copy
// taken when the first instance was made (its data, and zeros), as a fresh
// Memory would be. A Memory of its own for each run would reserve
// gigabytes of address space until it is collected, and many short runs
// at once run out of it. The runs take turns.
const pools = new WeakMap();

function pool_of(module) {
    let pool = pools.get(module);
    if (!pool) pools.set(module, pool = { memory: null, clean: null, turn: Promise.resolve() });
    return pool;
}

function memory_in(imports) {
    for (const names of Object.values(imports))
        for (const value of Object.values(names))
            if (value instanceof WebAssembly.Memory) return value;
    return null;
}

function reset(pool, memory) {
    const bytes = new Uint8Array(memory.buffer);
    bytes.set(pool.clean);
    if (bytes.length > pool.clean.length) bytes.fill(0, pool.clean.length);
}

// One run of a tool's main() in a fresh instance: args, then the input's
// path, then the output's (when there is one). stdout goes to on_stdout, a
// byte at a time, or nowhere.
async function run_tool(module, factory, input, args, output, on_stdout, sink = null) {
    const pool = pool_of(module);
    const before = pool.turn;
    let done_with_memory;
    pool.turn = new Promise((resolve) => { done_with_memory = resolve; });
    await before;
    try {
        return await run_in_turn(module, factory, pool, input, args, output, on_stdout, sink);
    } finally {
        done_with_memory();
    }
}

async function run_in_turn(module, factory, pool, input, args, output, on_stdout, sink) {
    const is_bytes = input instanceof Uint8Array;
    const in_place = !is_bytes && in_place_here();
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
        ...(pool.memory ? { wasmMemory: pool.memory } : {}),
        instantiateWasm(imports, done) {
            const memory = memory_in(imports);
            if (pool.clean && memory) reset(pool, memory);
            WebAssembly.instantiate(module, imports).then(
                (instance) => {
                    if (!pool.clean && memory) {
                        pool.memory = memory;
                        pool.clean = new Uint8Array(memory.buffer).slice();
                    }
                    done(instance);
                },
                (e) => instantiation_failed(browser_failure(e)));
            return {};
        },
        // stdin empty, stdout to on_stdout (the converter writes nothing
        // there), stderr kept byte for byte.
        preRun: [(m) => m.FS.init(() => null, on_stdout ?? (() => {}), (c) => stderr.push(c))],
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
    if (output && sink) prepare_sink(fs, sink);
    else if (output) prepare_output(fs, 4 * input_size(input) + 64);

    let returned;
    try {
        returned = core.callMain([...args, path, ...(output ? [output] : [])]);
    } catch (e) {
        throw browser_failure(e);
    }
    const status = exit_status ?? returned;
    let diagnostic = utf8(stderr);
    if (diagnostic.endsWith('\n')) diagnostic = diagnostic.slice(0, -1);
    return { status, diagnostic, fs };
}

// The output file's node, each write of the tool's handed to
// write(node, bytes, position, memfs_write), which returns the count
// written (memfs_write: MEMFS's own write of the same bytes).
function output_node(fs, write) {
    const stream = fs.open(output_path, 'w');
    const node = stream.node;
    fs.close(stream);
    node.usedBytes = 0;
    const ops = node.stream_ops;
    node.stream_ops = {
        ...ops,
        write(stream, buffer, offset, length, position, can_own) {
            if (!length) return 0;
            return write(stream.node, buffer.subarray(offset, offset + length), position,
                         () => ops.write(stream, buffer, offset, length, position, can_own));
        },
    };
    return node;
}

// The output file, with room from the start for the usual output (16-bit
// samples from 4-bit codes: under 4 times the input), so that it is not
// copied over each time it grows (MEMFS grows a large file by an eighth). A
// write that fits lands in place; one that does not goes to MEMFS's own.
function prepare_output(fs, room) {
    const node = output_node(fs, (node, bytes, position, memfs_write) => {
        const contents = node.contents;
        if (!contents || position + bytes.length > contents.length) return memfs_write();
        contents.set(bytes, position);
        node.usedBytes = Math.max(node.usedBytes, position + bytes.length);
        node.timestamp = Date.now();
        return bytes.length;
    });
    node.contents = new Uint8Array(Math.min(room, 2 ** 32));
}

// The output file, its every write handed to the sink. A sink that throws
// fails the write: ENOSPC for a browser's quota (QuotaExceededError), EIO
// for anything else (WASI's numbers, which Emscripten's file system uses).
const ENOSPC = 51, EIO = 29;
function prepare_sink(fs, sink) {
    output_node(fs, (node, bytes, position) => {
        try {
            sink.write(bytes, position);
        } catch (e) {
            throw new fs.ErrnoError(e?.name === 'QuotaExceededError' ? ENOSPC : EIO);
        }
        node.usedBytes = Math.max(node.usedBytes, position + bytes.length);
        return bytes.length;
    });
}

function input_size(input) {
    return input instanceof Blob ? input.size : input.byteLength;
}

// WORKERFS reads a Blob slice for every read call, and each costs far more
// than the bytes it brings; the tool's reads are small. This reads a window
// of the Blob at a time and serves reads from it. (For one instance's
// WORKERFS: each instance has its own.) Each window is a fresh buffer, left
// to the collector when the next is read: small enough that a few of them
// waiting for it are no burden.
const window_size = 8 << 20;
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
