// The single-page application (placeholder until the page lands).
export {};
