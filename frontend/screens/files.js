// The file panel's entry point: the tree of the active project at a folder. The tree itself is
// drawn by the file-tree piece through hooks.loadFiles.
import { dom, state, hooks } from '../core/page.js';

export function loadFiles(folder) {
  state.currentFolder = folder || '';
  if (!state.activeProjectId) {
    dom.filePanel.classList.add('hidden');
    return;
  }
  if (hooks.loadFiles) hooks.loadFiles(state.currentFolder);
}
