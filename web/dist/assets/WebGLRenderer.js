// Module WebGLRenderer of the page (placeholder until the page lands).
export {};
