// The terminal of VS Code as the matrix plays it: xterm.js (the npm package
// @xterm/xterm, as VS Code bundles it) in a Chromium page, on a pty of
// node-pty (as VS Code's pty host spawns one). This server runs `sh SCRIPT`
// on the pty and carries its bytes to the page and the page's back: the
// pty's output as an event stream, what xterm.js sends (keys and its
// answers to the program's questions) as posts, in order.
//
//   node server.js SCRIPT COLUMNS ROWS PORT_FILE
//
// It listens on 127.0.0.1 only, on a port of the system's choosing, and
// takes the pty's bytes only with a token of its own: it writes "PORT
// TOKEN" to PORT_FILE, for the page's address. It ends when the pty's
// program ends or when the page has gone for 5 s.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const pty = require('node-pty');

const [script, columnsText, rowsText, portFile] = process.argv.slice(2);
const columns = Number(columnsText);
const rows = Number(rowsText);
if (!script || !portFile || !(columns > 0 && columns <= 500) || !(rows > 0 && rows <= 300)) {
    process.stderr.write('usage: node server.js SCRIPT COLUMNS ROWS PORT_FILE\n');
    process.exit(2);
}

// VS Code's own: TERM and COLORTERM as its terminal sets them.
const env = Object.assign({}, process.env, {
    TERM: 'xterm-256color',
    COLORTERM: 'truecolor',
    TERM_PROGRAM: 'vscode',
});
const shell = pty.spawn('sh', [script], { name: 'xterm-256color', cols: columns, rows, env });

// What the pty said before the page was there to hear it.
let pending = [];
let listener = null;
shell.onData((data) => {
    const text = Buffer.from(data, 'utf8').toString('base64');
    if (listener) {
        listener.write('data: ' + text + '\n\n');
    } else {
        pending.push(text);
    }
});
shell.onExit(() => process.exit(0));

const token = crypto.randomBytes(16).toString('hex');
const here = __dirname;
const files = {
    '/': ['page.html', 'text/html'],
    '/xterm.js': ['node_modules/@xterm/xterm/lib/xterm.js', 'text/javascript'],
    '/xterm.css': ['node_modules/@xterm/xterm/css/xterm.css', 'text/css'],
};
// A post is what xterm.js sent at once: a key, a paste or an answer.
const postLimit = 64 * 1024;
let goneTimer = null;

const server = http.createServer((request, response) => {
    const [url, query = ''] = request.url.split('?');
    const given = new URLSearchParams(query).get('token');
    if ((url === '/output' || url === '/input') && given !== token) {
        response.writeHead(403);
        response.end();
        return;
    }
    if (request.method === 'GET' && files[url]) {
        const [file, type] = files[url];
        response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
        fs.createReadStream(path.join(here, file)).pipe(response);
        return;
    }
    if (request.method === 'GET' && url === '/output') {
        response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        if (listener) {
            listener.end();
        }
        listener = response;
        clearTimeout(goneTimer);
        for (const text of pending) {
            response.write('data: ' + text + '\n\n');
        }
        pending = [];
        request.on('close', () => {
            if (listener === response) {
                listener = null;
                goneTimer = setTimeout(() => process.exit(0), 5000);
            }
        });
        return;
    }
    if (request.method === 'POST' && url === '/input') {
        const chunks = [];
        let size = 0;
        request.on('data', (chunk) => {
            size += chunk.length;
            if (size > postLimit) {
                response.writeHead(413);
                response.end();
                request.destroy();
                return;
            }
            chunks.push(chunk);
        });
        request.on('end', () => {
            if (size <= postLimit) {
                shell.write(Buffer.concat(chunks).toString('utf8'));
                response.writeHead(204);
                response.end();
            }
        });
        return;
    }
    response.writeHead(404);
    response.end();
});

server.listen(0, '127.0.0.1', () => {
    // Whole or not at all: the file is waited for by its name.
    fs.writeFileSync(portFile + '.new', server.address().port + ' ' + token, { mode: 0o600 });
    fs.renameSync(portFile + '.new', portFile);
});
process.on('SIGTERM', () => {
    shell.kill();
    process.exit(0);
});
