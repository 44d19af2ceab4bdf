// A static file server on 127.0.0.1 for the browser test and the benchmark,
// which is also the browser's proxy: every request the browser makes, to
// any host, arrives here and is logged, and only this server's own files
// are served.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const types = {
    '.html': 'text/html; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm',
    '.json': 'application/json',
    '.png': 'image/png',
    '.webmanifest': 'application/manifest+json',
};

// roots: URL prefix ('/' or '/extra/') -> directory. Resolves to
// { url, port, requests, foreign, set_offline(on), refused(), close() }
// (set_offline(true): every request refused as if there were no network;
// refused(): how many were): requests lists every URL asked
// for, foreign those for any other host ({ url, web }: web when the request
// came from a page rather than from the browser itself).
export function serve(roots) {
    const requests = [];
    const foreign = [];
    let origin = '';
    // Offline: every request is refused, its connection closed unanswered.
    let offline = false, refused = 0;
    const server = http.createServer((req, res) => {
        if (offline) {
            refused += 1;
            req.socket.destroy();
            return;
        }
        let url;
        try {
            url = new URL(req.url, origin);
        } catch {
            url = null;
        }
        requests.push(url ? url.href : req.url);
        if (!url || url.origin !== origin) {
            // Fetch metadata or a referrer: the request came from a page.
            const web = 'sec-fetch-mode' in req.headers || 'referer' in req.headers;
            foreign.push({ url: url ? url.href : req.url, web });
            res.writeHead(403).end();
            return;
        }
        const pathname = decodeURIComponent(url.pathname);
        const prefix = Object.keys(roots)
            .filter((p) => pathname.startsWith(p))
            .sort((a, b) => b.length - a.length)[0];
        if (prefix === undefined) {
            res.writeHead(404).end();
            return;
        }
        const root = path.resolve(roots[prefix]);
        let file = path.join(root, pathname.slice(prefix.length));
        if (!file.startsWith(root)) {
            res.writeHead(403).end();
            return;
        }
        if (fs.existsSync(file) && fs.statSync(file).isDirectory())
            file = path.join(file, 'index.html');
        fs.readFile(file, (err, data) => {
            if (err) {
                res.writeHead(404).end();
                return;
            }
            res.writeHead(200, {
                'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
                'Cache-Control': 'no-store',
            });
            res.end(data);
        });
    });
    // A proxied https:// request (or any tunnel) opens with CONNECT.
    server.on('connect', (req, socket) => {
        requests.push(`CONNECT ${req.url}`);
        foreign.push({ url: `CONNECT ${req.url}`, web: false });
        socket.destroy();
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => {
            const port = server.address().port;
            origin = `http://127.0.0.1:${port}`;
            resolve({
                url: `${origin}/`, port, requests, foreign,
                set_offline: (on) => { offline = on; },
                refused: () => refused,
                close: () => new Promise((done) => {
                    server.closeAllConnections?.();
                    server.close(done);
                }),
            });
        });
    });
}

// Flags for a headless Chromium that talks to nothing but the server above;
// features to turn off besides Chromium's own background work.
export function chromium_args(port, profile, disable = []) {
    const args = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-default-apps', '--disable-extensions',
        '--no-default-browser-check', '--metrics-recording-only',
        '--disable-client-side-phishing-detection', '--disable-domain-reliability',
        '--disable-field-trial-config', '--no-pings', '--disable-breakpad',
        `--disable-features=${['NetworkTimeServiceQuerying', 'OptimizationHints', 'MediaRouter', 'Translate',
                               'AutofillServerCommunication', 'CertificateTransparencyComponentUpdater',
                               ...disable].join(',')}`,
        `--user-data-dir=${profile}`,
        // Every request through this server, loopback included.
        `--proxy-server=http://127.0.0.1:${port}`, '--proxy-bypass-list=<-loopback>',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return args;
}

export const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

// An environment for Chromium whose home is dir: what it keeps outside its
// profile (crash report settings, GLib's settings cache) goes there, not
// into the user's home.
export function chromium_env(dir) {
    return { ...process.env, HOME: dir, XDG_CONFIG_HOME: `${dir}/.config`, XDG_CACHE_HOME: `${dir}/.cache` };
}

export const firefox = process.env.FIREFOX ?? '/usr/bin/firefox-esr';

// puppeteer's launch options for a headless Firefox (driven over WebDriver
// BiDi) that talks to nothing but the server above (its proxy, loopback
// included), with its profile, its home folder and its downloads in the
// folders given.
export function firefox_options(port, profile, home, downloads) {
    return {
        browser: 'firefox', executablePath: firefox, headless: true, userDataDir: profile,
        env: { ...process.env, HOME: home, XDG_CONFIG_HOME: `${home}/.config`, XDG_CACHE_HOME: `${home}/.cache` },
        protocolTimeout: 600_000,
        extraPrefsFirefox: {
            'network.proxy.type': 1, 'network.proxy.http': '127.0.0.1', 'network.proxy.http_port': port,
            'network.proxy.ssl': '127.0.0.1', 'network.proxy.ssl_port': port,
            'network.proxy.allow_hijacking_localhost': true, 'network.proxy.no_proxies_on': '',
            'browser.download.dir': downloads, 'browser.download.folderList': 2,
            'browser.download.useDownloadDir': true, 'browser.download.always_ask_before_handling_new_types': false,
            'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0,
        },
    };
}
