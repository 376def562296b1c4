// The composer's own commands, handled by the page without the engine: "/canvas" (open or list
// whiteboards), "/ppt-auto" (a presentation through the program's pipeline) and "/image" (an
// image generated through the program).
import { dom, state, el, humanFileSize, scrollToBottom } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';
import { renderMarkdown } from '../core/markdown.js';

const addMessage = (role, content) => ask('addMessage', role, content);
const endPageCommand = (focus) => ask('endPageCommand', focus);
const loadFiles = (folder) => ask('loadFiles', folder);

export const PPT_COMMAND = /^\/ppt[- ]?auto/i;
const record = (role, text) => call('AppendTranscript', role, text).catch(() => {});

function pageCommand(text) {
  if (/^\/canvas/i.test(text)) {
    canvasCommand(text);
    return true;
  }
  if (PPT_COMMAND.test(text)) {
    pptCommand(text);
    return true;
  }
  if (/^\/image[ \t]/i.test(text)) {
    imageCommand(text);
    return true;
  }
  return false;
}
provide('pageCommand', pageCommand);

function spinnerBlock(text) {
  const block = addMessage('assistant', '');
  const content = block.querySelector('.content');
  content.replaceChildren(el('span', 'inline-spinner'), document.createTextNode(' ' + text));
  return block;
}

// ---- /canvas ----

async function canvasCommand(text) {
  record('user', text);
  const title = text.slice(7).trim() || 'New Canvas';
  endPageCommand(false);
  if (title.toLowerCase() === 'list') {
    let list;
    try {
      list = (await call('ListCanvases')) || [];
    } catch (e) {
      return;
    }
    if (list.length === 0) {
      addMessage('assistant', 'No canvases yet. Use /canvas <title> to create one.');
      return;
    }
    const block = addMessage('assistant', '**Canvases:**');
    const content = block.querySelector('.content');
    for (const c of list) {
      const line = el('div', 'canvas-link', '- ' + c.title + ' (' + c.element_count + ' elements)');
      line.addEventListener('click', () => ask('openCanvasById', c.id));
      content.append('\n', line);
    }
    scrollToBottom();
    return;
  }
  try {
    await ask('createCanvas', title);
  } catch (e) {
    ask('showError', 'Canvas "' + title + '" not created: ' + e);
    return;
  }
  loadFiles(state.currentFolder);
  addMessage('assistant', 'Canvas "' + title + '" created. Double-click to add cards, drag to move, click to edit text.');
}

// ---- /ppt-auto ----

const PPT_HELP = '**`/ppt-auto` — AI Presentation Generator**\n\nUsage:\n' +
  '- `/ppt-auto <topic>` — generate a presentation about the topic\n' +
  '- `/ppt-auto` — use last assistant message as content\n\n' +
  'The AI selects the best template from 300+ options, generates content, and fills the slides.';
const PPT_HINT = 'Template catalog is available in the TUI (`solvaren` → `/ppt-auto list`). ' +
  'In Desktop, just describe your topic and the best template will be selected automatically.';

export function parsePptArgs(args) {
  if (/^(list|catalog|search)(\s|$)/i.test(args)) return { hint: true };
  if (['help', '-h', '--help'].includes(args.toLowerCase())) return { help: true };
  let key = '';
  const m = /--template\s+(\S+)/.exec(args);
  if (m) {
    key = m[1];
    args = args.slice(0, m.index) + ' ' + args.slice(m.index + m[0].length);
  }
  let strategy = false;
  args = args.replace(/(^|\s)(?:-s|--strategy)(?=\s|$)/g, (all, before) => {
    strategy = true;
    return before;
  });
  return { key, strategy, prompt: args.trim() };
}

// The visible text of the last assistant-styled block before the command's own: a block of the
// chat itself, never one of what the chat draws unseen inside its own blocks (the kit of a first
// empty chat, drawn under a cover).
function lastAssistantText() {
  const blocks = dom.transcript.querySelectorAll(':scope > .message[data-role="assistant"], :scope > .message.error');
  const last = blocks[blocks.length - 1];
  return last ? last.querySelector('.content').innerText.trim() : '';
}

async function pptCommand(text) {
  record('user', text);
  const args = text.replace(PPT_COMMAND, '').trim();
  const a = parsePptArgs(args);
  if (a.hint || a.help) {
    addMessage('assistant', a.hint ? PPT_HINT : PPT_HELP);
    endPageCommand(true);
    return;
  }
  let prompt = a.prompt;
  if (!a.strategy && !prompt) prompt = lastAssistantText();
  if (!a.strategy && !prompt) {
    addMessage('assistant', 'Usage: /ppt-auto <topic or content>');
    endPageCommand(true);
    return;
  }
  const block = spinnerBlock('Generating presentation...');
  const content = block.querySelector('.content');
  try {
    let result;
    if (a.strategy) {
      result = await call('RunPptPipelineFromStrategy', a.key);
    } else {
      const favourites = ask('favoriteTemplateKeys') || [];
      if (!a.key && favourites.length > 0) {
        prompt += '\n\n[PREFERRED TEMPLATES: ' + favourites.join(', ') + '. Choose from these if any match the topic.]';
      }
      result = a.key ? await call('RunPptPipelineWithTemplate', prompt, a.key) : await call('RunPptPipeline', prompt);
    }
    result = result || {};
    content.innerHTML = renderMarkdown('**Presentation ready!**\n- File: `' + result.output_file + '`\n- Slides: ' +
      result.slides + '\n- Size: ' + humanFileSize(result.size));
    record('assistant', 'PPT generated: ' + result.output_file + ' (' + result.slides + ' slides)');
    endPageCommand(true);
    loadFiles(state.currentFolder);
  } catch (e) {
    content.textContent = 'PPT Error: ' + e;
    endPageCommand(true);
  }
  scrollToBottom();
}

// ---- /image ----

let imageRun = null;  // {block, cancelled} while a generation runs

async function imageCommand(text) {
  const prompt = text.slice(7).trim();
  record('user', text);
  const block = spinnerBlock('Generating image...');
  const run = { block, cancelled: false };
  imageRun = run;
  try {
    const result = await call('GenerateImage', prompt);
    if (run.cancelled) return;
    ask('showGeneratedImage', block, result || {});
    record('assistant', '[image:' + (result && result.file_path) + ']' + prompt);
    endPageCommand(true);
    loadFiles(state.currentFolder);
  } catch (e) {
    if (run.cancelled) return;
    block.querySelector('.content').textContent = 'Error: ' + e;
    endPageCommand(true);
  } finally {
    if (imageRun === run) imageRun = null;
  }
}

// Escape cancels a running generation on the page (the page's keys decide when Escape is this
// one's); its later outcome is ignored. True when a generation was running.
function cancelImage() {
  const run = imageRun;
  if (!run) return false;
  imageRun = null;
  run.cancelled = true;
  run.block.querySelector('.content').textContent = 'Image generation cancelled.';
  endPageCommand(true);
  return true;
}
provide('cancelImage', cancelImage);
