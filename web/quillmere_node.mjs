// quillmere under Node.js: the module of quillmere.mjs, its .wasm files
// (file: URLs, beside it) read from the disk, where fetch() cannot read
// them. The package's "node" export; quillmere.mjs, which imports no module
// of Node's own, is the one for browsers and bundlers.
import { readFile } from 'node:fs/promises';
import { read_files_with } from './quillmere.mjs';

read_files_with(readFile);

export * from './quillmere.mjs';
