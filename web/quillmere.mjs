// quillmere in the browser and in Node.js: the command-line tools compiled to
// WebAssembly, run once per file (or, for repack(), per put-back). This is the module's browser entry (its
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
//   const members = await unpack(input, { names });  // a bank or package:
//                                         // Blob, File or Uint8Array; names:
//                                         // info files and word lists
//   members[i].path   where quillmere-unpack [--names FILE]... INPUT OUT_DIR
//                     writes the member under OUT_DIR
//                     ('English(US)/100/7.wem'), '/' between folders
//   members[i].action what quillmere-unpack --wav does with it, the plan's
//                     word (-l --wav): 'convert' (IMA ADPCM), 'pcm' (16-bit
//                     PCM), 'keep', 'keep-prefetch' (a prefetch copy whose
//                     whole sound is not in the input), 'skip-prefetch' (one
//                     whose whole sound is); null for a bank in a package,
//                     which --wav does not write (its media it does)
//   members[i].output where --wav writes it under OUT_DIR (the plan's PATH:
//                     'English(US)/100/7.wav'); null for a bank
//   members[i].blob   its bytes: a slice of the input, never a copy of a
//                     Blob's bytes
//   and kind, id, language, offset, size, codec, name: quillmere-unpack
//   -l's fields (id as text: externals' ids are 64-bit; codec a number, or
//   null; name the record's, or null; kind 'prefetch' for a prefetch copy,
//   only the first bytes of a streamed sound, which is not a whole .wem)
//   members.warnings  the warnings of the names ('warning: ...' lines)
//
//   const w = await to_wav(member.blob);  // a 'pcm' member (or an IMA
//                                         // ADPCM one), as --wav makes it
//   w.status, w.diagnostic, w.wav as for convert(); w.kept: true for a
//   .wem that --wav keeps as it is (w.wav then null)
//
//   const r = await repack(game, edits, { names });  // game: the game's
//                                         // files, edits: the --wav tree with
//                                         // some files changed; each a Map
//                                         // (or object) of paths to inputs
//   r.outputs   a Map of each path under OUT to the bytes that
//               quillmere-repack GAME EDITS OUT writes there
//   r.plan      -n's lines (r.changes: the same, read), r.warnings its
//               'warning: ...' lines, r.fault its fault's line or null
//               (r.status 1, and no outputs)
//
// unpack() runs quillmere-unpack -l and -l --wav, the same checks before
// anything is given back, and rejects with an Error whose message is the
// line that the command line prints when INPUT or a names file breaks a
// rule (its diagnostic property too). An XML info file is read into the
// JSON of the same records, which the unpacker reads (its WebAssembly
// build has no XML parser): with the page's DOMParser on a page, with the
// streaming parser saxes (the package's one dependency) in Node.js and
// Workers, which give the same records.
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
import create_repack_core from './quillmere_repack_core.mjs';

// The package's files, as they lie beside this module. (Each URL written
// out, so that a bundler finds it; the Worker's is where it is started.)
const beside = {
    core: new URL('./quillmere_core.wasm', import.meta.url),
    unpack_core: new URL('./quillmere_unpack_core.wasm', import.meta.url),
    repack_core: new URL('./quillmere_repack_core.wasm', import.meta.url),
};
// The modules that the Worker's script imports, itself first: those that
// set_asset_base()'s folder must hold for unpack() and repack() on a page.
const worker_modules = ['quillmere_worker.mjs', 'quillmere.mjs', 'quillmere_core.mjs',
                        'quillmere_unpack_core.mjs', 'quillmere_repack_core.mjs'];

const in_node = typeof process === 'object' && typeof process.versions?.node === 'string' &&
    typeof window === 'undefined';

// null, or the folder that set_asset_base() gave.
let asset_base = null;

// The cores' .wasm: beside this module, or in the asset folder.
export let core_url = beside.core;
export let unpack_core_url = beside.unpack_core;
export let repack_core_url = beside.repack_core;

// Where the package's files are served from, for a bundle whose bundler
// left them behind: a folder's URL (a relative one is taken from the page's
// address, or the Worker's), holding quillmere_core.wasm,
// quillmere_unpack_core.wasm, quillmere_repack_core.wasm and the Worker's
// modules as the package has them. null: beside this module again. Calls after it compile from there.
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
    repack_core_url = asset_base ? new URL('quillmere_repack_core.wasm', asset_base) : beside.repack_core;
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
    return (input, options) => unpack_with(module, input, options);
}

// options.names: names files (Blobs, Files or bytes), as --names gives
// them: info files (XML or JSON) and word lists, told by their content.
export async function unpack(input, options) {
    return unpack_with(await compiled_once(unpack_core_url), input, options);
}

// quillmere-unpack -l and -l --wav on the input, the names given to both:
// its members, each with the plan's action and output path.
async function unpack_with(module, input, options) {
    check_input('unpack', input);
    const names = await names_files(options?.names ?? []);
    let r;
    if (input instanceof Blob && !in_place_here() && typeof Worker === 'function' && !in_node) {
        r = await in_own_worker({ unpack: input, names, module });
    } else {
        r = await unpack_here(module, input, names);
    }
    const failed = r.listed.status !== 0 ? r.listed : r.planned.status !== 0 ? r.planned : null;
    const lines = (failed ?? r.listed).diagnostic.split('\n').filter(Boolean)
        .map((line) => relabel(line, names));
    if (failed) {
        const line = lines.filter((l) => !l.startsWith('warning: ')).pop() ?? '';
        throw with_diagnostic(line);
    }
    const members = members_of(r.listed.text, r.planned.text, input);
    members.warnings = lines.filter((l) => l.startsWith('warning: '));
    return members;
}

function with_diagnostic(line) {
    const e = new Error(line);
    e.diagnostic = line;
    return e;
}

// -l, then -l --wav, on one bank or package, the names files (from
// names_files) given to both: { listed, planned } (planned null when the
// listing failed), each { status, diagnostic, text }. A Blob that cannot
// be read in place is read into memory once, for both. (Exported for the
// Worker that unpack() starts on a page.)
export async function unpack_here(module, input, names = []) {
    const data = input instanceof Blob && !in_place_here() ? new Uint8Array(await read_blob(input)) : input;
    const listed = await list(module, data, names);
    const planned = listed.status === 0 ? await plan_one(module, data, names) : null;
    return { listed, planned };
}

// quillmere-unpack -l [--names FILE]... INPUT in this thread: { status,
// diagnostic, text }.
export async function list(module, input, names = []) {
    return run_unpack(module, [{ path: single_input, data: input }], names, ['-l'], [single_input]);
}

// quillmere-unpack -l --wav [--names FILE]... INPUT, INPUT the one bank or
// package given.
async function plan_one(module, input, names) {
    return run_unpack(module, [{ path: single_input, data: input }], names, ['-l', '--wav'],
                      [single_input]);
}

// quillmere-unpack -l --wav [--names FILE]... FOLDER, the folder holding
// files ([{ path, data }], path its place under it, '/' between folders):
// the plan of --wav over all of them, { status, diagnostic, text }.
export async function plan(module, files, names = []) {
    return run_unpack(module, files.map((f) => ({ path: `${plan_folder}/${f.path}`, data: f.data })),
                      names, ['-l', '--wav'], [plan_folder], { folders: [plan_folder] });
}

async function run_unpack(module, files, names, before, after, options = {}) {
    const stdout = collector();
    const r = await run_tool(module, create_unpack_core, {
        ...options,
        files: [...files, ...names.map((n) => ({ path: n.path, data: n.data }))],
        args: [...before, ...names.flatMap((n) => ['--names', n.path]), ...after],
        on_stdout: stdout.put,
    });
    return { status: r.status, diagnostic: r.diagnostic, text: stdout.text() };
}

// Bytes that a tool writes a byte at a time (its stdout), kept in a buffer
// that doubles as it fills; text() decodes them as UTF-8.
function collector() {
    let bytes = new Uint8Array(4096), length = 0;
    return {
        put(c) {
            if (length === bytes.length) {
                const more = new Uint8Array(2 * bytes.length);
                more.set(bytes);
                bytes = more;
            }
            bytes[length++] = c;
        },
        text: () => new TextDecoder().decode(bytes.subarray(0, length)),
    };
}

// On a page a Blob cannot be read where it lies: a Worker of this module's
// own does it (quillmere_worker.mjs), given the message of unpack() or
// repack(), and answers with the result. It says it is ready once its modules
// are loaded; if it fails before that, one was not, and the browser does
// not say which, nor why: the Worker's script and the modules it imports
// are fetched again, in turn, to name the first that cannot be.
function in_own_worker(message) {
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
        worker.postMessage(message);
    });
}

// (The Worker's script as a bundler that follows it sees it, or in the
// asset folder.)
function start_worker() {
    if (asset_base) return new Worker(worker_url(), { type: 'module' });
    return new Worker(new URL('./quillmere_worker.mjs', import.meta.url), { type: 'module' });
}

// Where the Worker's script is: in the asset folder, or where a bundler
// put it (the same URL, written out as it is for the Worker, which a
// bundler that copies the file rewrites alike).
function worker_url() {
    if (asset_base) return new URL(worker_modules[0], asset_base);
    return new URL('./quillmere_worker.mjs', import.meta.url);
}

// The line of the first module that cannot be fetched, the script first,
// then each module it imports (by a relative or absolute URL) and theirs,
// or null. A bundler that copies the Worker's script but not the modules
// it imports leaves those to be named here.
async function unloadable(script) {
    const seen = new Set();
    const visit = async (url) => {
        if (seen.has(url.href)) return null;
        seen.add(url.href);
        let text;
        try {
            const response = await fetch(url);
            if (!response.ok) return cannot_load(url, `HTTP ${response.status}`);
            text = await response.text();
        } catch (e) {
            return cannot_load(url, e?.message ?? e);
        }
        for (const m of text.matchAll(/\bimport\s*(?:[\w*{}\s,$]+from\s*)?(["'])([^"']+)\1/g)) {
            if (!/^(\.{0,2}\/|[a-z]+:)/i.test(m[2])) continue;
            const fault = await visit(new URL(m[2], url));
            if (fault) return fault;
        }
        return null;
    };
    return visit(script);
}

// The members, a listing line each, and the plan's line for each that is
// not a bank (the plan has a line for every other member, in the same
// order): its action and output path.
function members_of(listed, planned, input) {
    const rows = planned.split('\n').filter(Boolean).map((line) => line.split('\t'));
    let next = 0;
    const members = [];
    for (const line of listed.split('\n')) {
        if (!line) continue;
        const [kind, id, language, offset, size, codec, path, name] = line.split('\t');
        const start = Number(offset), end = start + Number(size);
        let action = null, output = null;
        if (kind !== 'bank') {
            const row = rows[next++];
            if (!row || Number(row[2]) !== start || Number(row[3]) !== Number(size))
                throw new Error(`quillmere: the plan has no line for ${path}`);
            action = row[0];
            output = row[4];
        }
        members.push({
            path, kind, id, language: language === '-' ? null : language,
            offset: start, size: Number(size),
            codec: codec === '-' ? null : parseInt(codec, 16),
            name: name === undefined || name === '-' ? null : name,
            action, output,
            blob: input instanceof Blob ? input.slice(start, end)
                                        : new Blob([input.subarray(start, end)]),
        });
    }
    return members;
}

// --- Putting sounds back ---------------------------------------------------

// A repack function over an already compiled repacker module.
export function repacker(module) {
    return (game, edits, options) => repack_with(module, game, edits, options);
}

// quillmere-repack [--names FILE]... GAME EDITS OUT, GAME and EDITS the
// folders that hold the files given (a Map, or an object, of a path under
// the folder, '/' between folders, to a Blob, File or Uint8Array). options:
// names (names files, as for unpack()), game_name and edits_name (what the
// lines call the two folders: 'game' and 'edits', as if the command were
// run in the folder that holds them), dry_run (only -n: no outputs). See
// repack_here() for the result.
export async function repack(game, edits, options) {
    return repack_with(await compiled_once(repack_core_url), game, edits, options);
}

async function repack_with(module, game, edits, options = {}) {
    const job = await repack_job(game, edits, options);
    const blobs = [...job.game, ...job.edits].some((f) => f.data instanceof Blob);
    if (blobs && !in_place_here() && typeof Worker === 'function' && !in_node)
        return in_own_worker({ repack: job, module });
    return repack_here(module, job);
}

// The files of GAME that the repacker reads: banks, packages and loose
// .wem files, and the info files it reads for names, SoundbanksInfo.xml
// and .json at any depth (an XML one given as the JSON of its records, at
// its own path: the repacker tells a names file by its content). EDITS:
// the files that may be edits (.wav, .wem, and .bnk, which must be its
// bank as it was); the others it leaves alone.
const game_file = /\.(bnk|pck|wem)$/i, info_name = /(^|\/)soundbanksinfo\.(xml|json)$/i;
const edit_file = /\.(wav|wem|bnk)$/i;

function files_of(what, files) {
    const entries = files instanceof Map ? [...files] : files && typeof files === 'object' ? Object.entries(files) : null;
    if (!entries) throw new TypeError(`repack: ${what} must be a Map or an object of paths to Blobs, Files or Uint8Arrays`);
    for (const [p, data] of entries) {
        check_input(`repack: ${what}['${p}']`, data);
        if (!folder_path(p)) throw new TypeError(`repack: ${what}: '${p}' is no path under a folder ('/' between its names, none of them '', '.' or '..')`);
    }
    return entries.map(([p, data]) => ({ path: p, data })).sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

function folder_path(p) {
    return typeof p === 'string' && p.split('/').every((name) => name !== '' && name !== '.' && name !== '..');
}

// The run's files and arguments, checked, with XML info files made JSON and
// the names files ready: { game, edits, names, game_name, edits_name,
// dry_run, xml (the XML info files of GAME, for the lines), warnings (of
// an XML info file of GAME that cannot be read, which the repacker, like
// --wav, leaves out with a warning) }.
async function repack_job(game, edits, options) {
    const game_name = options.game_name ?? 'game', edits_name = options.edits_name ?? 'edits';
    for (const [what, name] of [['game_name', game_name], ['edits_name', edits_name]])
        if (!folder_path(name) || name.startsWith('-'))
            throw new TypeError(`repack: options.${what} must be a relative folder path that does not start with '-'`);
    const inside = (a, b) => `${a}/`.startsWith(`${b}/`);
    if (inside(game_name, edits_name) || inside(edits_name, game_name))
        throw new TypeError('repack: options.game_name and options.edits_name: neither folder may be the other or inside it');
    const names = await names_files(options.names ?? []);
    const warnings = [], xml = [];
    const game_files = [];
    for (const f of files_of('game', game)) {
        if (info_name.test(f.path)) {
            const label = `${game_name}/${f.path}`;
            if ((await names_kind(f.data)) !== 'xml') {
                game_files.push(f);
                continue;
            }
            try {
                if (typeof DOMParser !== 'function') await load_xml_parser(label);
                game_files.push({ path: f.path, data: new TextEncoder().encode(info_json(await xml_text(f.data, label), label)) });
                xml.push({ path: label, label, xml: true });
            } catch (e) {
                if (e?.diagnostic === undefined) throw e;
                warnings.push(`warning: ${e.diagnostic}; its names are not used`);
            }
        } else if (game_file.test(f.path)) {
            game_files.push(f);
        }
    }
    return { game: game_files, edits: files_of('edits', edits).filter((f) => edit_file.test(f.path)), names,
             game_name, edits_name, dry_run: Boolean(options.dry_run), xml, warnings };
}

// quillmere-repack -j 1 -n, then (unless job.dry_run, or the plan failed)
// quillmere-repack -j 1, on the job's files (repack_job()), in this thread,
// with GAME and EDITS at their names in the folder the tool runs in and OUT
// in memory: { status (0, or 1 for a fault), fault (its line, or null),
// plan (-n's lines: what was done, the container, the member's path in
// the --wav tree, its old and its new size, separated by tabs), changes
// (the same lines read: { action, container, member, old_size, new_size }),
// warnings ('warning: ...' lines), outputs (a Map of each path under OUT
// to the bytes the tool wrote there, in the order of the paths; empty on a
// fault or a dry run) }. (Exported for the Worker that repack() starts on
// a page.)
export async function repack_here(module, job) {
    const args = ['-j', '1', ...job.names.flatMap((n) => ['--names', n.path]), job.game_name, job.edits_name, repack_out];
    const files = [...job.game.map((f) => ({ path: `${repack_folder}/${job.game_name}/${f.path}`, data: f.data })),
                   ...job.edits.map((f) => ({ path: `${repack_folder}/${job.edits_name}/${f.path}`, data: f.data }))];
    const run = async (dry) => {
        const stdout = collector();
        const r = await run_tool(module, create_repack_core, {
            files: [...names_placed(job.names), ...files], args: dry ? ['-n', ...args] : args,
            folders: [`${repack_folder}/${job.game_name}`, `${repack_folder}/${job.edits_name}`],
            mounts: [`${repack_folder}/${job.game_name}`, `${repack_folder}/${job.edits_name}`],
            cwd: repack_folder, on_stdout: stdout.put, grow: repack_out,
        });
        const lines = r.diagnostic.split('\n').filter(Boolean).map((l) => relabel(l, [...job.names, ...job.xml]));
        return { r, text: stdout.text(), warnings: lines.filter((l) => l.startsWith('warning: ')),
                 fault: r.status === 0 ? null : lines.filter((l) => !l.startsWith('warning: ')).pop() ?? '' };
    };
    const planned = await run(true);
    const plan = planned.text.split('\n').filter(Boolean);
    const result = {
        status: planned.r.status, fault: planned.fault, plan,
        changes: plan.map((line) => {
            const [action, container, member, old_size, new_size] = line.split('\t');
            return { action, container, member, old_size: Number(old_size), new_size: Number(new_size) };
        }),
        warnings: [...job.warnings, ...planned.warnings], outputs: new Map(),
    };
    if (planned.r.status !== 0 || job.dry_run) return result;
    const written = await run(false);
    result.status = written.r.status;
    result.fault = written.fault;
    if (written.r.status === 0) result.outputs = files_in(written.r.fs, repack_out);
    return result;
}
const repack_folder = '/w', repack_out = '/out';

function names_placed(names) {
    return names.map((n) => ({ path: n.path, data: n.data }));
}

// The files under a folder of an instance's file system (MEMFS), by their
// paths under it, in order: a view of each one's bytes.
function files_in(fs, folder) {
    const out = [];
    const walk = (at, rel) => {
        for (const name of fs.readdir(at).filter((n) => n !== '.' && n !== '..').sort()) {
            const node = fs.lookupPath(`${at}/${name}`).node;
            if (fs.isDir(node.mode)) walk(`${at}/${name}`, `${rel}${name}/`);
            else out.push([`${rel}${name}`, used_bytes(node)]);
        }
    };
    if (fs.analyzePath(folder).exists) walk(folder, '');
    out.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return new Map(out);
}

// --- Names files -----------------------------------------------------------

// What a names file is, told as the unpacker tells it: by its first byte
// that is not a space (a UTF-8 byte order mark skipped), '<' an XML info
// file ('xml'), '{' or '[' a JSON one ('json'), anything else, or nothing,
// a word list ('words').
export async function names_kind(input) {
    const blob = input instanceof Blob ? input : new Blob([input]);
    const piece = 64 << 10;
    for (let at = 0; at < blob.size; at += piece) {
        const bytes = new Uint8Array(await read_blob(blob.slice(at, at + piece)));
        for (let i = at === 0 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
            i < bytes.length; ++i) {
            const c = bytes[i];
            if (c === 0x20 || c === 0x09 || c === 0x0d || c === 0x0a) continue;
            return c === 0x3c ? 'xml' : c === 0x7b || c === 0x5b ? 'json' : 'words';
        }
    }
    return 'words';
}

// The names files given, each as the unpacker core takes it: { path (where
// it is put in the core's file system), data, label (how a line names it:
// labels[k], else a File's name, else 'names[k]'), xml }. An XML info file
// is given as the JSON of the same records (info_json), which the core
// reads alike (it reads no XML itself); one that cannot be read rejects
// with the line that names it.
export async function names_files(names, labels = []) {
    if (!Array.isArray(names)) throw new TypeError('unpack: options.names must be an array of Blobs, Files or Uint8Arrays');
    const out = [];
    for (const [k, given] of names.entries()) {
        check_input('unpack: options.names', given);
        const label = labels[k] ?? (typeof File === 'function' && given instanceof File ? given.name : `names[${k}]`);
        const xml = (await names_kind(given)) === 'xml';
        if (xml && typeof DOMParser !== 'function') await load_xml_parser(label);
        const data = xml ? new TextEncoder().encode(info_json(await xml_text(given, label), label)) : given;
        out.push({ path: `/names/${k}/names`, data, label, xml });
    }
    return out;
}

async function xml_text(given, label) {
    const bytes = given instanceof Blob ? new Uint8Array(await read_blob(given)) : given;
    try {
        return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
        throw with_diagnostic(`${label}: not well-formed XML: not UTF-8 (info files are read as UTF-8 only)`);
    }
}

// An XML info file (its text) as JSON that the unpacker reads as the same
// records: every SoundBank element an object in the array under
// "SoundBanks", every File element one in the array under "Files", in the
// order they open, each with the Id, Language and ShortName that the XML
// reader takes (attributes, then child elements' own text, the last one of
// a name counting); an element with no Id is no record, and one with an Id
// but no ShortName gets an empty one (its Id is checked, and it names
// nothing). Parsed with the page's DOMParser, or where there is none
// (Node.js, Workers) with the streaming parser saxes, which gives the same
// records (load_xml_parser() loads it first). A document that is not
// well-formed, has a DOCTYPE or declares an encoding other than UTF-8 is
// refused with one line that names the file (and the line of the fault
// where the parser gives it).
export function info_json(text, label) {
    const declared = /^\s*<\?xml\s[^>]*?\bencoding\s*=\s*(["'])(.*?)\1/.exec(text);
    if (declared && !['utf-8', 'us-ascii'].includes(declared[2].toLowerCase()))
        throw with_diagnostic(`${label}:1: declares the encoding '${declared[2]}': info files are read as UTF-8 only`);
    // A DOCTYPE is refused before anything is parsed (the parsers would
    // read its entities first, each its own way).
    const doctype = doctype_line(text);
    if (doctype)
        throw with_diagnostic(`${label}:${doctype}: a DOCTYPE: document type declarations are refused (no DTD or entity is read)`);
    if (typeof DOMParser !== 'function') {
        if (!xml_parser)
            throw with_diagnostic(`${label}: an XML info file needs the XML parser saxes, which is not loaded here (load_xml_parser())`);
        return info_json_streamed(text, label);
    }
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    const error = [...doc.getElementsByTagName('parsererror')].find((e) => e.namespaceURI !== null);
    if (error) {
        const said = error.textContent;
        const line = /\bline(?: number)? (\d+)/i.exec(said)?.[1];
        const why = (/\bline \d+ at column \d+: ([^\n]*)/.exec(said)?.[1] ??
                     said.replace(/^XML Parsing Error: /, '').split('\n')[0]).trim();
        throw with_diagnostic(`${label}${line ? `:${line}` : ''}: not well-formed XML: ${why}`);
    }
    const own_text = (element) => [...element.childNodes]
        .filter((n) => n.nodeType === 3 || n.nodeType === 4).map((n) => n.data).join('');
    const banks = [], files = [];
    for (const element of doc.getElementsByTagName('*')) {
        const bank = element.tagName === 'SoundBank';
        if (!bank && element.tagName !== 'File') continue;
        const record = {};
        for (const field of info_fields)
            if (element.hasAttribute(field)) record[field] = element.getAttribute(field);
        for (const child of element.children)
            if (info_fields.includes(child.tagName)) record[child.tagName] = own_text(child);
        if (record.Id === undefined) continue;
        (bank ? banks : files).push({ Id: record.Id, Language: record.Language ?? '',
                                      ShortName: record.ShortName ?? '' });
    }
    return JSON.stringify({ SoundBanks: banks, Files: files });
}
const info_fields = ['Id', 'Language', 'ShortName'];

// The line of a DOCTYPE in the document's prolog (after the XML
// declaration, comments, processing instructions and white space, before
// the first element), or 0 for none.
function doctype_line(text) {
    let at = 0;
    for (;;) {
        while (at < text.length && ' \t\r\n\ufeff'.includes(text[at])) ++at;
        if (text.startsWith('<?', at)) {
            const end = text.indexOf('?>', at + 2);
            if (end < 0) return 0;
            at = end + 2;
        } else if (text.startsWith('<!--', at)) {
            const end = text.indexOf('-->', at + 4);
            if (end < 0) return 0;
            at = end + 3;
        } else {
            if (!text.startsWith('<!DOCTYPE', at)) return 0;
            let line = 1;
            for (let i = text.indexOf('\n'); i >= 0 && i < at; i = text.indexOf('\n', i + 1)) ++line;
            return line;
        }
    }
}

// The streaming parser, once loaded: saxes' SaxesParser class.
let xml_parser = null;

// Loads saxes, where there is no DOMParser: from the package's
// dependency (a bundler brings it along; Node.js finds it beside the
// package). The Node.js entry gives it at once (xml_parser_with). A label:
// the names file it is needed for, for the line when it cannot be loaded.
export async function load_xml_parser(label = 'an XML info file') {
    if (xml_parser) return xml_parser;
    try {
        const saxes = await import('saxes');
        xml_parser = saxes.SaxesParser ?? saxes.default?.SaxesParser;
    } catch (e) {
        throw with_diagnostic(`${label}: an XML info file needs the XML parser saxes, which cannot be loaded here: ${e?.message ?? e}`);
    }
    return xml_parser;
}

// Gives the streaming parser (saxes' SaxesParser) to use where there is no
// DOMParser.
export function xml_parser_with(parser) {
    xml_parser = parser;
}

// info_json() through saxes: the same records, in the same order (a record
// has its place when its element opens, its fields once they are read), a
// DOCTYPE refused, and a document that is not well-formed refused with the
// line of its first fault.
function info_json_streamed(text, label) {
    const parser = new xml_parser({ position: true });
    const banks = [], files = [];
    // Open elements: { name, record (a SoundBank or File's), field (its
    // text, for an Id, Language or ShortName element) }.
    const open = [];
    let fault = null;
    parser.on('error', (e) => {
        if (!fault) fault = with_diagnostic(`${label}:${parser.line}: not well-formed XML: ${String(e.message).replace(/^(?:.*?:)?\d+:\d+: /, '')}`);
        throw fault;
    });
    parser.on('doctype', () => {
        fault = with_diagnostic(`${label}:${parser.line}: a DOCTYPE: document type declarations are refused (no DTD or entity is read)`);
        throw fault;
    });
    parser.on('opentag', (tag) => {
        const element = { name: tag.name, record: null, field: null };
        if (tag.name === 'SoundBank' || tag.name === 'File') {
            element.record = {};
            for (const field of info_fields)
                if (Object.hasOwn(tag.attributes, field)) element.record[field] = tag.attributes[field];
            (tag.name === 'SoundBank' ? banks : files).push(element.record);
        }
        if (info_fields.includes(tag.name) && open.at(-1)?.record) element.field = '';
        open.push(element);
    });
    const text_of = (data) => {
        const inner = open.at(-1);
        if (inner && inner.field !== null) inner.field += data;
    };
    parser.on('text', text_of);
    parser.on('cdata', text_of);
    parser.on('closetag', () => {
        const element = open.pop();
        if (element.field !== null) open.at(-1).record[element.name] = element.field;
    });
    try {
        parser.write(text).close();
    } catch (e) {
        throw fault ?? with_diagnostic(`${label}: not well-formed XML: ${e?.message ?? e}`);
    }
    const records = (list) => list.filter((r) => r.Id !== undefined)
        .map((r) => ({ Id: r.Id, Language: r.Language ?? '', ShortName: r.ShortName ?? '' }));
    return JSON.stringify({ SoundBanks: records(banks), Files: records(files) });
}

// A line of the core's with each names file named as it was given (an XML
// one's line number, which is its JSON's, left out).
export function relabel(line, names) {
    for (const n of names) {
        const at = line.indexOf(`${n.path}:`);
        if (n.xml && at >= 0)
            line = line.slice(0, at + n.path.length) + line.slice(at + n.path.length).replace(/^:\d+:/, ':');
        line = line.split(n.path).join(n.label);
    }
    return line;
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

const input_path = '/in/input.wem';
const output_path = '/output.wav';
// The bank or package of unpack(): no .wem, so never taken as a loose one.
const single_input = '/in/input';
const plan_folder = '/in';

async function run(module, factory, input, options) {
    check_input('convert', input);
    const sink = options?.output ?? null;
    const r = await run_tool(module, factory, {
        files: [{ path: input_path, data: input }], args: [input_path, output_path],
        output: output_path, sink, room: 4 * input_size(input) + 64,
    });
    return output_of(r, sink);
}

// A file's bytes: a view of its storage when that is mostly used, else a
// copy of the used part.
function used_bytes(node) {
    const contents = node.contents ?? new Uint8Array(0);
    const used = node.usedBytes;
    return 2 * used >= contents.length ? contents.subarray(0, used) : contents.slice(0, used);
}

// The output file as the run left it: a view of its storage when that is
// mostly used, else a copy of the used part; with a sink, its size.
function output_of(r, sink) {
    const node = r.node;
    if (sink) return { status: r.status, diagnostic: r.diagnostic, wav: null, size: node.usedBytes };
    const contents = node.contents ?? new Uint8Array(0);
    const used = node.usedBytes;
    const wav = 2 * used >= contents.length ? contents.subarray(0, used) : contents.slice(0, used);
    return { status: r.status, diagnostic: r.diagnostic, wav };
}

// quillmere-unpack --wav x.wem OUT on one .wem: a 16-bit PCM one (the
// plan's action 'pcm') or an IMA ADPCM one made a canonical WAVE file, as
// --wav makes it; any other kept as it is. { status, diagnostic (its
// line, without the output's name that --wav puts before it), wav (the
// output's bytes, also on failure; null when kept), kept }; options.output
// as for convert().
export function wav_converter(module) {
    return (input, options) => run_wav(module, input, options);
}

export async function to_wav(input, options) {
    return run_wav(await compiled_once(unpack_core_url), input, options);
}

async function run_wav(module, input, options) {
    check_input('to_wav', input);
    const sink = options?.output ?? null;
    const partial = `${wav_folder}/input.wav.partial`;
    const r = await run_tool(module, create_unpack_core, {
        files: [{ path: input_path, data: input }], args: ['--wav', input_path, wav_folder],
        output: partial, sink, room: 4 * input_size(input) + 64,
    });
    const kept = r.fs.analyzePath(`${wav_folder}/input.wem`).exists;
    const diagnostic = r.diagnostic.split('\n').map((l) => l.replace(/^(warning: )?input\.wav: /, '$1')).join('\n');
    const out = output_of({ ...r, diagnostic }, sink);
    return { ...out, wav: kept ? null : out.wav, kept };
}
const wav_folder = '/out';

// quillmere-unpack --wav /in /out over files ([{ name, data }], name a file
// name ending in .wem, no folders; data bytes or a Blob), in one run of one
// instance, as --wav does the loose .wem files of a folder: each converted
// (IMA ADPCM by the converter's code, 16-bit PCM by --wav's), kept as it is
// (any other codec), or failed, its fault contained to it (the core's C++
// exceptions) while the others go on. { status, diagnostic, outputs, end }:
// outputs[i] for files[i], { wav } (the output's bytes), { kept: true }, or
// { line } (its line, without the output's name that --wav puts before
// it). A fault of the whole run gives every file that has no output the
// run's last line.
//
// options.arena, a Uint8Array: the outputs are written into it back to
// back, as --wav writes them one after the other (a failed one's bytes
// left where they are, the next after them), so that a caller that runs
// many can keep one buffer for all: no memory is taken and given back for
// each output, which many Workers at once pay for dearly (the browser's
// process takes its memory from the system a page at a time, under one
// lock). An output then has at, where it starts in the arena (wav a view
// of it), and end is where the last one ends; an output that does not fit
// is written into memory of its own (no at).
export async function convert_folder(module, files, options = {}) {
    const arena = options.arena ?? null;
    const room = new Map(files.map((f) => [`${f.name.slice(0, f.name.lastIndexOf('.'))}.wav.partial`,
                                           4 * input_size(f.data) + 64]));
    const placed = { arena, end: 0, current: null };
    const r = await run_tool(module, create_unpack_core, {
        files: files.map((f) => ({ path: `${plan_folder}/${f.name}`, data: f.data })),
        args: ['--wav', plan_folder, wav_folder], folders: [plan_folder], room, placed,
    });
    const lines = r.diagnostic.split('\n').filter(Boolean);
    const by_output = new Map();
    const other = [];
    for (const line of lines) {
        const at = line.indexOf('.wav: ');
        if (at > 0) by_output.set(line.slice(0, at + 4), line.slice(at + 6));
        else other.push(line);
    }
    const outputs = files.map((f) => {
        const wav = `${f.name.slice(0, f.name.lastIndexOf('.'))}.wav`;
        const found = r.fs.analyzePath(`${wav_folder}/${wav}`);
        if (found.exists) {
            const node = found.object;
            const bytes = (node.contents ?? new Uint8Array(0)).subarray(0, node.usedBytes);
            return node.arena_at === undefined ? { wav: bytes } : { wav: bytes, at: node.arena_at };
        }
        if (r.fs.analyzePath(`${wav_folder}/${f.name}`).exists) return { kept: true };
        return { line: by_output.get(wav) ?? other.at(-1) ?? 'the unpacker wrote no output for it' };
    });
    const last = placed.current;
    const end = last && last.arena_at !== undefined ? last.arena_at + last.usedBytes : placed.end;
    return { status: r.status, diagnostic: r.diagnostic, outputs, end };
}

// Members of banks and packages whose action the plan of --wav gave
// (members: [{ data, pcm }], data a Uint8Array, pcm for the plan's 'pcm'),
// converted as --wav converts them (IMA ADPCM by the converter's code,
// 16-bit PCM by --wav's, loop points and markers kept, each fault
// contained to its member), in memory: no file system, no main(), and one
// instance of the core for all the calls of this thread, which keeps its
// memory and buffers from one to the next (convert_members.cpp). { output,
// outputs }: output, the outputs back to back (a view of the core's
// memory, good until the next call starts; a copy when another call
// waits for its turn); outputs[i] for members[i], { at, size, warnings }
// (its place in output; its warnings, "warning: TEXT" a line each, or '')
// or { line } (its line, without the output's name that --wav puts before
// it). The calls take turns. A failure of the instance itself (no memory)
// rejects, and the next call makes a new one; release_members() lets the
// instance and its memory go.
export async function convert_members(module, members) {
    if (!members.length) return { output: new Uint8Array(0), outputs: [] };
    let turns = member_turns.get(module);
    if (!turns) member_turns.set(module, turns = { turn: Promise.resolve(), waiting: 0 });
    return in_turn(turns, async () => {
        const r = await members_in_turn(module, members);
        return turns.waiting ? { ...r, output: r.output.slice() } : r;
    });
}

// Lets the instance of convert_members() for module go, with its memory
// (which only grows while it lives): the next call makes a new one.
export function release_members(module) {
    member_cores.delete(module);
}

async function members_in_turn(module, members) {
    let made = member_cores.get(module);
    if (!made) member_cores.set(module, made = member_core(module));
    let core, memory;
    try {
        ({ core, memory } = await made);
    } catch (e) {
        member_cores.delete(module);
        throw e;
    }
    const count = members.length;
    const bytes = members.reduce((n, m) => n + m.data.length, 0);
    let table;
    try {
        const at = core._members_input(bytes, count);
        if (!at) throw new RangeError('no memory for the members');
        const words = new Uint32Array(memory.buffer, at, 2 * count);
        const heap = new Uint8Array(memory.buffer);
        let to = at + 8 * count;
        members.forEach((m, i) => {
            words[i] = m.data.length;
            words[count + i] = m.pcm ? 1 : 0;
            heap.set(m.data, to);
            to += m.data.length;
        });
        const run = core._convert_members(count);
        table = new Uint32Array(memory.buffer, run, 4 + 5 * count);
    } catch (e) {
        member_cores.delete(module);
        throw browser_failure(e);
    }
    const heap = new Uint8Array(memory.buffer);
    const text = (at, size) => (size ? new TextDecoder().decode(heap.subarray(table[2] + at, table[2] + at + size)) : '');
    const outputs = [];
    for (let i = 0, row = 4; i < count; ++i, row += 5) {
        if (table[row]) outputs.push({ line: text(table[row + 3], table[row + 4]) });
        else outputs.push({ at: table[row + 1], size: table[row + 2], warnings: text(table[row + 3], table[row + 4]) });
    }
    return { output: heap.subarray(table[0], table[0] + table[1]), outputs };
}

// The instance of convert_members() for each compiled module: its own
// Memory, not the pool's (whose reset before each run of a tool would wipe
// its state); and the calls' turns.
const member_cores = new WeakMap();
const member_turns = new WeakMap();

async function member_core(module) {
    let memory = null;
    let instantiation_failed;
    const instantiation = new Promise((_, reject) => { instantiation_failed = reject; });
    const core = await Promise.race([instantiation, create_unpack_core({
        noInitialRun: true,
        instantiateWasm(imports, done) {
            memory = memory_in(imports);
            WebAssembly.instantiate(module, imports).then(done, (e) => instantiation_failed(browser_failure(e)));
            return {};
        },
        preRun: [(m) => m.FS.init(() => null, () => {}, () => {})],
        print() {},
        printErr() {},
    })]);
    return { core, memory };
}

// What a .wem's header says, from its first bytes (head: a Uint8Array of
// them; size: the whole file's, or the member's), walked as the unpacker's
// listing walks it for the codec: RIFF or RIFX, "WAVE", chunks from byte
// 12 up to the RIFF size (or the size, if less), the first "fmt " chunk
// giving the format tag. { codec (null where the listing says '-'),
// channels, rate, block_align, bits (null where the head does not hold
// them), data (the "data" chunk's size, or null), seconds (the length of
// its sound where the codec tells it: PCM, and IMA ADPCM as the converter
// counts its blocks' samples; else null) }.
export function wem_header(head, size = head.length) {
    const out = { codec: null, channels: null, rate: null, block_align: null, bits: null, data: null, seconds: null };
    const tag = (at) => String.fromCharCode(head[at], head[at + 1], head[at + 2], head[at + 3]);
    if (head.length < 12 || size < 12) return out;
    const rifx = tag(0) === 'RIFX';
    if ((!rifx && tag(0) !== 'RIFF') || tag(8) !== 'WAVE') return out;
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const u16 = (at) => view.getUint16(at, !rifx), u32 = (at) => view.getUint32(at, !rifx);
    const end = Math.min(u32(4) + 8, size, head.length);
    let fmt = false;
    for (let at = 12; at + 8 <= end;) {
        const chunk = u32(at + 4);
        if (!fmt && tag(at) === 'fmt ') {
            fmt = true;
            if (chunk < 2 || at + 10 > end) return out;
            out.codec = u16(at + 8);
            if (chunk >= 16 && at + 24 <= head.length) {
                out.channels = u16(at + 10);
                out.rate = u32(at + 12);
                out.block_align = u16(at + 20);
                out.bits = u16(at + 22);
            }
        } else if (fmt && tag(at) === 'data') {
            out.data = chunk;
            break;
        }
        at += 8 + chunk;
    }
    const { codec, channels, rate, block_align, bits, data } = out;
    if (data !== null && channels > 0 && rate > 0 && block_align > 0) {
        if (codec === 0x0002 && block_align % channels === 0 && block_align / channels > 4)
            out.seconds = Math.floor(data / block_align) * 2 * (block_align / channels - 4) / rate;
        else if ((codec === 0x0001 || codec === 0xfffe) && bits > 0)
            out.seconds = Math.floor(data / block_align) / rate;
    }
    return out;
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
    if (!pool) pools.set(module, pool = { memory: null, clean: null, turn: Promise.resolve(), waiting: 0 });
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

// One run of a tool's main() in a fresh instance, over job: { files (the
// inputs, [{ path, data }], placed before the run), mounts (see place()),
// args (its command line), output (null, or the path of the output file to
// prepare: room bytes of memory for it, or its writes handed to sink),
// on_stdout (stdout, a byte at a time; else nowhere), folders (made empty
// beforehand), grow (a folder whose files the tool writes: grown by
// doubling, see grow_under()), cwd (the folder the tool runs in) }:
// { status, diagnostic, fs, node (the output's) }.
async function run_tool(module, factory, job) {
    const pool = pool_of(module);
    return in_turn(pool, () => run_in_turn(module, factory, pool, job));
}

// fn() once the calls before it on turns ({ turn, waiting }) are done, one
// at a time: its result. turns.waiting counts the calls still waiting.
async function in_turn(turns, fn) {
    const before = turns.turn;
    let done;
    turns.turn = new Promise((resolve) => { done = resolve; });
    turns.waiting += 1;
    try {
        await before;
        turns.waiting -= 1;
        return await fn();
    } finally {
        done();
    }
}

async function run_in_turn(module, factory, pool, job) {
    // Where a Blob cannot be read in place, it is read into memory first.
    const in_place = in_place_here();
    const files = await Promise.all(job.files.map(async (f) => ({
        path: f.path,
        data: f.data instanceof Uint8Array || in_place ? f.data : new Uint8Array(await read_blob(f.data)),
    })));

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
        preRun: [(m) => m.FS.init(() => null, job.on_stdout ?? (() => {}), (c) => stderr.push(c))],
        print() {},
        printErr() {},
        onExit(status) { exit_status = status; },
    })]);
    const fs = core.FS;
    for (const folder of job.folders ?? []) make_folders(fs, `${folder}/`);
    place(fs, files, job.mounts);
    if (job.grow) grow_under(fs, job.grow);
    if (job.cwd) fs.chdir(job.cwd);
    if (job.room instanceof Map) make_room(fs, job.room, job.placed);
    let node = null;
    if (job.output && job.sink) node = prepare_sink(fs, job.output, job.sink);
    else if (job.output) node = prepare_output(fs, job.output, job.room);

    let returned;
    try {
        returned = core.callMain(job.args);
    } catch (e) {
        throw browser_failure(e);
    }
    const status = exit_status ?? returned;
    let diagnostic = utf8(stderr);
    if (diagnostic.endsWith('\n')) diagnostic = diagnostic.slice(0, -1);
    return { status, diagnostic, fs, node };
}

// The inputs in the instance's file system. In a Worker, the folders that
// hold a Blob are WORKERFS mounts, read where the Blobs lie (bytes there
// made Blobs too): the folders given (at) that hold it, else those at the
// root; other files are written into memory.
function place(fs, files, at) {
    const folder_of = (p) => at?.find((m) => p.startsWith(`${m}/`)) ?? `/${p.split('/')[1]}`;
    const mounts = new Map();
    for (const f of files)
        if (f.data instanceof Blob) mounts.set(folder_of(f.path), []);
    for (const f of files) {
        const folder = folder_of(f.path);
        if (mounts.has(folder)) {
            mounts.get(folder).push({ name: f.path.slice(folder.length + 1),
                                      data: f.data instanceof Blob ? f.data : new Blob([f.data]) });
        } else {
            make_folders(fs, f.path);
            fs.writeFile(f.path, f.data, { canOwn: true });
        }
    }
    if (mounts.size) read_ahead(fs.filesystems.WORKERFS);
    for (const [folder, blobs] of mounts) {
        make_folders(fs, `${folder}/`);
        fs.mount(fs.filesystems.WORKERFS, { blobs }, folder);
    }
}

// The files that the tool writes under folder (made first) grow by
// doubling, not by an eighth as MEMFS grows a large file, which copies it
// over some forty times on its way to 100 MB.
function grow_under(fs, folder) {
    const ops = fs.filesystems.MEMFS.ops_table?.file?.stream;
    if (!ops) return;
    make_folders(fs, `${folder}/`);
    const top = fs.lookupPath(folder).node;
    const under = (node) => {
        for (let n = node.parent; n && n.parent !== n; n = n.parent) if (n === top) return true;
        return false;
    };
    const write = ops.write;
    ops.write = (stream, buffer, offset, length, position, can_own) => {
        const node = stream.node;
        const have = node.contents?.length ?? 0;
        if (length && buffer.subarray && node.usedBytes > 0 && position + length > have && under(node)) {
            const bytes = new Uint8Array(Math.max(position + length, 2 * have));
            bytes.set(node.contents.subarray(0, node.usedBytes));
            node.contents = bytes;
        }
        return write(stream, buffer, offset, length, position, can_own);
    };
}

// The folders above path (from the root), those not there yet made.
function make_folders(fs, path) {
    let at = '';
    for (const name of path.split('/').slice(1, -1)) {
        at += `/${name}`;
        if (!fs.analyzePath(at).exists) fs.mkdir(at);
    }
}

// The output file's node, each write of the tool's handed to
// write(node, bytes, position, memfs_write), which returns the count
// written (memfs_write: MEMFS's own write of the same bytes).
function output_node(fs, path, write) {
    make_folders(fs, path);
    const stream = fs.open(path, 'w');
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
function prepare_output(fs, path, room) {
    const node = output_node(fs, path, (node, bytes, position, memfs_write) => {
        const contents = node.contents;
        if (!contents || position + bytes.length > contents.length) return memfs_write();
        contents.set(bytes, position);
        node.usedBytes = Math.max(node.usedBytes, position + bytes.length);
        node.timestamp = Date.now();
        return bytes.length;
    });
    node.contents = new Uint8Array(Math.min(room, 2 ** 32));
    return node;
}

// Files written by the tool whose names are in room (a Map of a name to
// bytes) get that room at their first write, so that MEMFS does not grow
// them by copying them over, a doubling at a time: in placed.arena (the
// next after the last, placed.current), or else in memory of their own.
function make_room(fs, room, placed) {
    const ops = fs.filesystems.MEMFS.ops_table?.file?.stream;
    if (!ops) return;
    const write = ops.write;
    // A file moved out of the arena into memory of its own, with room.
    const own = (node, want) => {
        const bytes = new Uint8Array(Math.max(want, 2 * node.usedBytes));
        if (node.contents) bytes.set(node.contents.subarray(0, node.usedBytes));
        node.contents = bytes;
        delete node.arena_at;
    };
    ops.write = (stream, buffer, offset, length, position, can_own) => {
        const node = stream.node;
        const want = room.get(node.name);
        if (!length || !buffer.subarray || (want === undefined && node.arena_at === undefined))
            return write(stream, buffer, offset, length, position, can_own);
        if (!node.contents && node.usedBytes === 0) {
            const arena = placed?.arena;
            const start = placed?.current?.arena_at !== undefined
                ? placed.current.arena_at + placed.current.usedBytes : placed?.end ?? 0;
            if (arena && start + Math.max(want, position + length) <= arena.length) {
                node.arena_at = start;
                node.contents = arena.subarray(start);
                placed.current = node;
            } else {
                node.contents = new Uint8Array(Math.max(want ?? 0, position + length));
            }
        }
        if (node.arena_at !== undefined && node !== placed.current) own(node, position + length);
        if (position + length > node.contents.length) {
            if (node.arena_at !== undefined) {
                placed.end = node.arena_at;
                placed.current = null;
            }
            own(node, position + length);
        }
        node.contents.set(buffer.subarray(offset, offset + length), position);
        node.usedBytes = Math.max(node.usedBytes, position + length);
        return length;
    };
}

// The output file, its every write handed to the sink. A sink that throws
// fails the write: ENOSPC for a browser's quota (QuotaExceededError), EIO
// for anything else (WASI's numbers, which Emscripten's file system uses).
const ENOSPC = 51, EIO = 29;
function prepare_sink(fs, path, sink) {
    return output_node(fs, path, (node, bytes, position) => {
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
// than the bytes it brings (Chromium: about a millisecond a call, whatever
// its size, then some 400 MB/s); the tool's reads are small. This reads a
// window of the Blob at a time and serves reads from it: 64 KiB at first,
// twice as much each time the reads go on within 64 KiB past the window's
// end, up to 8 MiB, so that a read of a whole file takes few calls and
// reads here and there (the heads of a package's members, far apart) take
// small ones.
// (For one instance's WORKERFS: each instance has its own.) Each window is a
// fresh buffer, left to the collector when the next is read: small enough
// that a few of them waiting for it are no burden.
const first_window = 64 << 10, last_window = 8 << 20;
function read_ahead(workerfs) {
    const read = workerfs.stream_ops.read;
    workerfs.stream_ops.read = (stream, buffer, offset, length, position) => {
        const node = stream.node;
        const blob = node.contents;
        if (position >= blob.size || length === 0) return 0;
        const want = Math.min(length, blob.size - position);
        let w = node.window;
        if (!w || position < w.start || position + want > w.start + w.bytes.length) {
            if (want > last_window) return read(stream, buffer, offset, length, position);
            const on = w && position >= w.start && position <= w.start + w.bytes.length + first_window;
            const size = Math.max(want, on ? Math.min(2 * w.size, last_window) : first_window);
            const end = Math.min(blob.size, position + size);
            w = node.window = {
                start: position, size,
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
