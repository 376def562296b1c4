// How the screens reach each other. A screen imports core/ only, never another screen: it asks
// for something by name (`ask`) and the one screen that does that thing has registered under the
// name (`provide`); start-up steps and other happenings go to every screen that listens
// (`listen`, `announce`). So a screen can be read, changed and loaded on its own, and the page's
// screens form no circle. The names in use and who provides them:
//   chat        addMessage(role, content) → block, addNote(text), showError(text),
//               endPageCommand(focus), appendToComposer(text), resizeComposer(),
//               loadTranscript(), loadSkills(), updateEmptyState(), setUserName(name),
//               settleStream(), messageDelivered() → promise, forgetMemory()
//   activity    beginAnswer(), endAnswer(), forgetContainer()
//   approval    dropApprovals()
//   files       loadFiles(folder)
//   preview     openPreview(path, name), showPreview(title, node) → opening number,
//               closePreview() → promise, previewOpen() → bool
//   canvas      openCanvasById(id) → bool, createCanvas(title) → id (rejects when not saved), endCanvas() → promise,
//               flushCanvasSave() → promise
//   cad         loadCadScripts(set), render3D(b64, ext, box), renderDxf(b64, box), stop3D()
//   images      showGeneratedImage(block, record)
//   templates   favoriteTemplateKeys() → keys, templateInput(text) → bool,
//               mountTemplatesTab(panel)
//   commands    pageCommand(text) → bool, cancelImage() → bool
//   setup       openSetup()
//   projects    switchPending() → bool, projectSettled() → promise
//   settings    openSettings(), closeSettings(), refreshRuntimeStatus(),
//               runtimeProgress(event)
// Happenings: "startup" (each listener returns a promise the start-up waits for).

const providers = new Map();
const listeners = new Map();

// Registers the one screen that does `name`; a second provider is a mistake of the page's own.
export function provide(name, fn) {
  if (providers.has(name)) throw new Error('page: two providers of ' + name);
  providers.set(name, fn);
}

// Calls the provider of `name` and returns what it returns; undefined when no screen of the page
// provides it (the screen is not part of this page).
export function ask(name, ...args) {
  const fn = providers.get(name);
  return fn ? fn(...args) : undefined;
}

export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

// Calls every listener of `name` in the order they listened; returns their answers.
export function announce(name, ...args) {
  return (listeners.get(name) || []).map((fn) => fn(...args));
}
