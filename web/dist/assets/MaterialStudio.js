// The theme editor's panel, loaded on demand when native code reports the capability enabled.
// It lists the theme files native code offers.

/** Fills the panel; `app` gives { bridge, close() }. */
export async function mount(panel, app) {
  panel.textContent = "";
  panel.classList.add("material-studio");
  const title = document.createElement("h2");
  title.className = "material-studio-title";
  title.textContent = "Material Studio";
  const list = document.createElement("ul");
  list.className = "material-studio-files";
  const close = document.createElement("button");
  close.type = "button";
  close.className = "modal-close";
  close.textContent = "Close";
  close.addEventListener("click", () => app.close());
  panel.append(title, list, close);
  try {
    const answer = await app.bridge.query("loadMaterialStudioFiles");
    const files = answer && typeof answer === "object" && answer.files && typeof answer.files === "object" ? answer.files : {};
    for (const name of Object.keys(files)) {
      const item = document.createElement("li");
      item.textContent = name;
      list.appendChild(item);
    }
    if (list.childElementCount === 0) {
      const item = document.createElement("li");
      item.textContent = "No theme files yet.";
      list.appendChild(item);
    }
  } catch (error) {
    const item = document.createElement("li");
    item.textContent = "The theme files cannot be read.";
    list.appendChild(item);
  }
}
