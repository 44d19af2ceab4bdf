// The page's service worker: it keeps the page's files (every one it needs,
// fetched when it is installed) so that the page opens and works with no
// network once it has been opened. A request is answered from the network
// while there is one, the copy kept brought up to date, and from the copy
// when there is none; nothing else is fetched, and no file the page is
// given ever reaches it (they are read where they lie).
const cache_name = 'quillmere-page';
const files = ['./', 'index.html', 'page.mjs', 'worker.mjs', 'player.mjs', 'zip_worker.mjs', 'style.css',
               'quillmere.mjs', 'quillmere_worker.mjs', 'quillmere_core.mjs', 'quillmere_core.wasm',
               'quillmere_unpack_core.mjs', 'quillmere_unpack_core.wasm', 'quillmere_repack_core.mjs',
               'quillmere_repack_core.wasm', 'manifest.webmanifest',
               'icon-192.png', 'icon-512.png'];

self.addEventListener('install', (event) => {
    event.waitUntil(caches.open(cache_name).then((cache) => cache.addAll(files)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
    event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
    event.respondWith((async () => {
        const cache = await caches.open(cache_name);
        try {
            const response = await fetch(request);
            if (response.ok && files.some((f) => new URL(f, self.registration.scope).href === request.url.split('?')[0]))
                await cache.put(request.url.split('?')[0], response.clone());
            return response;
        } catch (e) {
            const kept = await cache.match(request, { ignoreSearch: true });
            if (kept) return kept;
            throw e;
        }
    })());
});
