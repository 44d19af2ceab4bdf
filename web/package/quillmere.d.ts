// Types of quillmere's module API: quillmere.mjs (browsers, bundlers) and
// quillmere_node.mjs (Node.js) export the same.

/** What convert() and unpack() take: a Blob or File, or bytes. */
export type Input = Blob | Uint8Array;

/** One conversion, as the command line `quillmere in.wem out.wav` ends. */
export interface ConvertResult {
    /** The command line's exit status: 0, or 1 on a failure. */
    status: number;
    /** '' or the one line that the command line prints on stderr, without its newline. */
    diagnostic: string;
    /** Exactly the bytes that the command line leaves in the output file, also on failure. */
    wav: Uint8Array;
}

/**
 * What `quillmere-unpack --wav` does with a member, as its plan
 * (`-l --wav`) says it: 'convert' (IMA ADPCM, through convert()), 'pcm'
 * (16-bit PCM, through to_wav()), 'keep' (any other codec: written as it
 * is), 'keep-prefetch' (a prefetch copy whose whole sound is not in the
 * input: written as it is), 'skip-prefetch' (a prefetch copy whose whole
 * sound is there too: not written).
 */
export type Action = 'convert' | 'pcm' | 'keep' | 'keep-prefetch' | 'skip-prefetch';

/** A member of a bank or package: a line of `quillmere-unpack -l`, and its line of `-l --wav`. */
export interface Member {
    /** Where `quillmere-unpack [--names FILE]... INPUT OUT_DIR` writes it under OUT_DIR, '/' between folders. */
    path: string;
    /** Its bytes: a slice of the input. */
    blob: Blob;
    /**
     * 'prefetch': a bank's medium that holds only the first bytes of a
     * streamed sound (a prefetch copy, under the sound's own id), written
     * byte for byte but not a whole .wem: its RIFF size is the whole sound's.
     */
    kind: 'bank' | 'stream' | 'external' | 'media' | 'prefetch';
    /** The member's id, in decimal (externals' ids are 64-bit). */
    id: string;
    /** Its language's folder name; null for the media of a bank on its own. */
    language: string | null;
    /** Where its bytes lie in the input. */
    offset: number;
    size: number;
    /** The format tag of its "fmt " chunk (2: IMA ADPCM, which convert() converts); null for none. */
    codec: number | null;
    /** The name that the names files give it (the listing's NAME), or null. */
    name: string | null;
    /** What --wav does with it; null for a bank in a package, which --wav does not write (its media it does). */
    action: Action | null;
    /** Where `quillmere-unpack --wav [--names FILE]... INPUT OUT_DIR` writes it under OUT_DIR (for 'skip-prefetch', where it would); null for a bank. */
    output: string | null;
}

/** unpack()'s members, with the warnings of the names. */
export interface Members extends Array<Member> {
    /** The lines `quillmere-unpack` prints on stderr about names ('warning: ...'), each without its newline. */
    warnings: string[];
}

export interface UnpackOptions {
    /**
     * Names files, as `--names FILE` takes them: info files
     * (SoundbanksInfo.xml or .json, or a bank's own) and word lists, told
     * by their content. XML ones are read with a page's DOMParser, or with
     * the streaming parser saxes (the package's dependency) in Node.js and
     * Workers: the same records either way.
     */
    names?: Input[];
}

/** One conversion of to_wav(), as `quillmere-unpack --wav x.wem OUT` ends. */
export interface WavResult {
    status: number;
    /** '' or the line that --wav prints for it, without the output's name before it. */
    diagnostic: string;
    /** The bytes of OUT/x.wav, also on failure; null when kept. */
    wav: Uint8Array | null;
    /** true when --wav keeps the .wem as it is (neither IMA ADPCM nor 16-bit PCM). */
    kept: boolean;
}

/** The files of a folder: each path under it ('/' between folders) to its bytes. */
export type Files = Map<string, Input> | Record<string, Input>;

export interface RepackOptions {
    /** Names files, as `--names FILE` takes them (as for unpack()): those of the `--wav` run that made the tree. */
    names?: Input[];
    /** What the lines call the game's folder (a relative path; by default 'game'). */
    game_name?: string;
    /** What the lines call the folder of edits (a relative path, not inside the game's; by default 'edits'). */
    edits_name?: string;
    /** Only `-n`: the plan, the warnings and the fault, no outputs. */
    dry_run?: boolean;
}

/** A line of `quillmere-repack -n`, read. */
export interface RepackChange {
    /** 'encoded' (a .wav on the member's own header), 'put-in' (a .wem as it is), 'refreshed' (a prefetch copy). */
    action: 'encoded' | 'put-in' | 'refreshed';
    /** The container (or loose .wem), by its path in the game's folder. */
    container: string;
    /** The member's path in the --wav tree. */
    member: string;
    old_size: number;
    new_size: number;
}

/** One put-back, as `quillmere-repack -n GAME EDITS OUT`, then `quillmere-repack GAME EDITS OUT`, end. */
export interface RepackResult {
    /** 0, or 1 for a fault. */
    status: number;
    /** The fault's line, as the command line prints it, or null. */
    fault: string | null;
    /** The lines of -n, without their newlines. */
    plan: string[];
    /** The same lines, read. */
    changes: RepackChange[];
    /** The 'warning: ...' lines. */
    warnings: string[];
    /** Each path under OUT to the bytes quillmere-repack writes there, in the order of the paths; empty on a fault or a dry run. */
    outputs: Map<string, Uint8Array>;
}

/** The listing of a bank or package, as `quillmere-unpack -l` prints it. */
export interface Listing {
    status: number;
    diagnostic: string;
    /** The lines of stdout. */
    text: string;
}

/**
 * Converts one .wem file; rejects only when the browser itself fails, or
 * when the converter's .wasm cannot be loaded ("quillmere: cannot load URL: WHY").
 */
export function convert(input: Input): Promise<ConvertResult>;

/**
 * The members of a bank or package, after the checks of `quillmere-unpack`,
 * named by the names files given; rejects with an Error whose message (and
 * `diagnostic`) is the line that the command line prints when the input or
 * a names file breaks a rule, or with "quillmere: cannot load URL: WHY"
 * when one of the package's files cannot be.
 */
export function unpack(input: Input, options?: UnpackOptions): Promise<Members>;

/**
 * A 16-bit PCM .wem (a member whose action is 'pcm'; an IMA ADPCM one too)
 * as the canonical WAVE file that `quillmere-unpack --wav` writes; rejects
 * only when the browser fails, or the unpacker's .wasm cannot be loaded.
 */
export function to_wav(input: Input): Promise<WavResult>;

/**
 * Puts edited sounds back, as `quillmere-repack [--names FILE]... GAME
 * EDITS OUT`: game, the game's files (banks, packages, loose .wem, info
 * files); edits, the --wav tree with some files changed. A fault resolves
 * with its line; rejects only when the browser fails, or when a file of
 * the package cannot be loaded.
 */
export function repack(game: Files, edits: Files, options?: RepackOptions): Promise<RepackResult>;

/** repack() over an already compiled repacker module (compile(repack_core_url)). */
export function repacker(module: WebAssembly.Module): (game: Files, edits: Files, options?: RepackOptions) => Promise<RepackResult>;

/**
 * Compiles a core's .wasm (the converter's unless another URL is given; a
 * relative one is taken from the asset folder, or from the module), for
 * Workers to share; rejects with "quillmere: cannot load URL: WHY".
 */
export function compile(url?: string | URL): Promise<WebAssembly.Module>;

/** convert() over an already compiled converter module. */
export function converter(module: WebAssembly.Module, factory?: unknown): (input: Input) => Promise<ConvertResult>;

/** unpack() over an already compiled unpacker module (compile(unpack_core_url)). */
export function unpacker(module: WebAssembly.Module): (input: Input, options?: UnpackOptions) => Promise<Members>;

/** to_wav() over an already compiled unpacker module. */
export function wav_converter(module: WebAssembly.Module): (input: Input) => Promise<WavResult>;

/**
 * Where the package's files are served from, when a bundler left them
 * behind (esbuild, say): a folder (a relative URL is taken from the page's
 * address) holding quillmere_core.wasm, quillmere_unpack_core.wasm,
 * quillmere_repack_core.wasm, quillmere_worker.mjs, quillmere.mjs,
 * quillmere_core.mjs, quillmere_unpack_core.mjs and
 * quillmere_repack_core.mjs as the package has them; null: beside the
 * module. Calls made after it load the files from there.
 */
export function set_asset_base(base: string | URL | null): void;

/** The converter's .wasm: beside the module, or in the asset folder. */
export let core_url: URL;

/** The unpacker's .wasm: beside the module, or in the asset folder. */
export let unpack_core_url: URL;

/** The repacker's .wasm: beside the module, or in the asset folder. */
export let repack_core_url: URL;

/** How a file: URL is read (the Node.js entry reads the disk; elsewhere every URL is fetched). */
export function read_files_with(read: ((url: URL) => Promise<ArrayBuffer | Uint8Array>) | null): void;

/** A names file as the unpacker's core takes it (names_files()). */
export interface NamesFile {
    path: string;
    data: Input;
    label: string;
    xml: boolean;
}

/** `quillmere-unpack -l [--names FILE]... INPUT` in this thread, over a compiled unpacker module. */
export function list(module: WebAssembly.Module, input: Input, names?: NamesFile[]): Promise<Listing>;

/**
 * `quillmere-unpack -l --wav [--names FILE]... FOLDER` in this thread, FOLDER
 * holding the files given (path: its place in the folder, '/' between
 * folders): the plan of --wav over all of them.
 */
export function plan(module: WebAssembly.Module, files: { path: string; data: Input }[],
                     names?: NamesFile[]): Promise<Listing>;

/**
 * Names files ready for list() and plan(): an XML info file made the JSON
 * of the same records (info_json()); labels name them in lines.
 */
export function names_files(names: Input[], labels?: string[]): Promise<NamesFile[]>;

/** What a names file is, by its first byte that is not a space: 'xml', 'json' or 'words'. */
export function names_kind(input: Input): Promise<'xml' | 'json' | 'words'>;

/**
 * An XML info file's text as JSON of the same records, with DOMParser, or
 * where there is none with saxes (load_xml_parser() first); throws the line
 * of a fault.
 */
export function info_json(text: string, label: string): string;

/**
 * Loads the streaming XML parser saxes, for info_json() where there is no
 * DOMParser (names_files() and unpack() load it themselves); rejects with a
 * line naming the names file (label) when it cannot be loaded.
 */
export function load_xml_parser(label?: string): Promise<unknown>;

/** Gives info_json() saxes' SaxesParser class to use where there is no DOMParser (the Node.js entry does). */
export function xml_parser_with(parser: unknown): void;

/** What a .wem's header says (wem_header()): null where it does not tell. */
export interface WemHeader {
    /** The format tag of its first "fmt " chunk, as the listing reads it (2: IMA ADPCM); null for none. */
    codec: number | null;
    channels: number | null;
    /** Samples a second. */
    rate: number | null;
    block_align: number | null;
    bits: number | null;
    /** The size of its "data" chunk. */
    data: number | null;
    /** The length of its sound, where the codec tells it (PCM, IMA ADPCM). */
    seconds: number | null;
}

/** Reads a .wem's header from its first bytes; size: the whole file's (or member's) size. */
export function wem_header(head: Uint8Array, size?: number): WemHeader;

/** One output of convert_folder(): its bytes, or kept, or the line of its failure. */
export type FolderOutput = { wav: Uint8Array; at?: number } | { kept: true } | { line: string };

/**
 * `quillmere-unpack --wav IN OUT` over a folder of .wem files (names: file
 * names ending in .wem), in one run over an already compiled unpacker
 * module: each converted, kept or failed as --wav does a folder's loose
 * .wem files, its fault contained to it. options.arena: a buffer the
 * outputs are written into back to back (an output's at: where it starts;
 * end: where the last ends).
 */
export function convert_folder(module: WebAssembly.Module, files: { name: string; data: Input }[],
                               options?: { arena?: Uint8Array }):
    Promise<{ status: number; diagnostic: string; outputs: FolderOutput[]; end: number }>;

/** One output of convert_members(): its place in output and its warnings ("warning: TEXT" a line each, or ''), or the line of its failure. */
export type MemberOutput = { at: number; size: number; warnings: string } | { line: string };

/**
 * Members of banks and packages converted as `quillmere-unpack --wav`
 * converts them, the action the plan gave each (pcm: its 'pcm'; else
 * 'convert'), in memory, over an already compiled unpacker module, each
 * fault contained to its member. output: the outputs back to back, a view
 * of the core's memory that the next call in this thread reuses (a copy
 * when another call waits); the calls take turns.
 */
export function convert_members(module: WebAssembly.Module, members: { data: Uint8Array; pcm?: boolean }[]):
    Promise<{ output: Uint8Array; outputs: MemberOutput[] }>;

/** Lets the instance of convert_members() for module go, with its memory; the next call makes a new one. */
export function release_members(module: WebAssembly.Module): void;

/** A line of the core's with each names file's path replaced by its label. */
export function relabel(line: string, names: NamesFile[]): string;

/** list(), then plan() of the one input, in this thread (the module's Worker runs it for unpack() on a page). */
export function unpack_here(module: WebAssembly.Module, input: Input, names?: NamesFile[]):
    Promise<{ listed: Listing; planned: Listing | null }>;

/** repack()'s two runs in this thread, over a job that repack() makes (the module's Worker runs it for repack() on a page). */
export function repack_here(module: WebAssembly.Module, job: unknown): Promise<RepackResult>;
