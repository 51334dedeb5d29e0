// Where the page, the web view's page script and the host-frame merge script live.
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const webFolder = path.join(root, "web");
export const pageBridgeFile = path.join(root, "tools/webview-helper/PageBridge.js");
export const hostFrameMergeFile = path.join(root, "editor/host/HostFrameMerge.js");
export const parametersFile = path.join(webFolder, "common/Parameters.json");
export const assetsUrl = new URL("file://" + path.join(webFolder, "dist/assets") + "/");
