// A small HTTP server on 127.0.0.1 that serves the page the way the editor's resource provider
// does: the index's paths below web/ (an empty path and any "*.html" name from "dist/", anything
// holding "assets/" from "dist/assets/", anything holding "common/" from "common/") and binary
// frames under "__t2_binary/<channel>/<revision>" from a table the test fills.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { webFolder } from "./paths.mjs";

const mimeTypes = {
  html: "text/html; charset=utf-8", js: "text/javascript; charset=utf-8", css: "text/css; charset=utf-8",
  json: "application/json; charset=utf-8", png: "image/png", svg: "image/svg+xml", ttf: "font/ttf", txt: "text/plain; charset=utf-8",
};

/** The embedded path a request path resolves to, as the resource provider resolves it. */
export function resolvePagePath(requestPath) {
  let p = decodeURIComponent(requestPath.split("?")[0].split("#")[0]).replace(/^\/+/, "").replace(/\/+$/, "");
  while (p.startsWith("./"))
    p = p.slice(2);
  if (p === "")
    return "dist/index.html";
  if (p.toLowerCase().endsWith(".html"))
    return "dist/" + p.slice(p.lastIndexOf("/") + 1);
  if (p.includes("assets/"))
    return "dist/" + p.slice(p.indexOf("assets/"));
  if (p.includes("common/"))
    return p.slice(p.indexOf("common/"));
  return p;
}

/** Starts the server; resolves with { url, binaryFrames (Map "channel/revision" -> bytes), requests, close() }. */
export function startServer() {
  const binaryFrames = new Map();
  const requests = [];
  const server = http.createServer((request, response) => {
    const url = request.url || "/";
    requests.push(url);
    const trimmed = url.replace(/^\/+/, "").split("?")[0];
    if (trimmed.startsWith("__t2_binary/")) {
      const bytes = binaryFrames.get(trimmed.slice("__t2_binary/".length));
      if (bytes === undefined) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Cache-Control": "no-store" }).end(bytes);
      return;
    }
    const relative = resolvePagePath(url);
    const file = path.join(webFolder, relative);
    if (relative.includes("..") || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    const extension = relative.slice(relative.lastIndexOf(".") + 1).toLowerCase();
    response.writeHead(200, { "Content-Type": mimeTypes[extension] || "" }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, binaryFrames, requests, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
