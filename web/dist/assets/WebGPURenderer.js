// A renderer module kept for the file index. The page draws with Canvas 2D only and never loads
// this module.
export const available = false;
export function createRenderer() {
  return null;
}
