// The page's small translation table (English and Portuguese) and the current language. Elements
// marked with data-i18n get the key's text as their content, those marked with
// data-i18n-placeholder as their placeholder; every other text of the page is English only.

const TEXTS = {
  en: {
    'composer.send': 'Send',
    'composer.placeholder': 'Type a message... (/ for skills)',
    'chat.memoryStart': 'The model does not remember the messages above: its memory of this chat begins here.',
    'settings.tab.info': 'Info',
    'settings.tab.plugins': 'Plugins',
    'settings.tab.templates': 'Templates',
    'settings.tab.skills': 'Skills',
    'settings.tab.about': 'About',
    'settings.theme': 'Theme',
    'settings.theme.dark': 'Dark',
    'settings.theme.light': 'Light',
    'settings.theme.auto': 'Auto (OS)',
    'settings.language': 'Language',
    'settings.hiddenFiles': 'Show hidden files (.dotfiles)',
    'voice.listening': 'listening…',
    'voice.finalizing': 'finalizing…',
    'voice.error': 'voice error',
    'voice.unavailable': 'voice unavailable',
  },
  pt: {
    'composer.send': 'Enviar',
    'composer.placeholder': 'Digite uma mensagem... (/ para skills)',
    'chat.memoryStart': 'O modelo não se lembra das mensagens acima: a memória dele desta conversa começa aqui.',
    'settings.tab.info': 'Info',
    'settings.tab.plugins': 'Plugins',
    'settings.tab.templates': 'Templates',
    'settings.tab.skills': 'Skills',
    'settings.tab.about': 'Sobre',
    'settings.theme': 'Tema',
    'settings.theme.dark': 'Escuro',
    'settings.theme.light': 'Claro',
    'settings.theme.auto': 'Automático (SO)',
    'settings.language': 'Idioma',
    'settings.hiddenFiles': 'Mostrar arquivos ocultos (.dotfiles)',
    'voice.listening': 'ouvindo…',
    'voice.finalizing': 'finalizando…',
    'voice.error': 'erro de voz',
    'voice.unavailable': 'voz indisponível',
  },
};

let lang = 'en';

export const currentLanguage = () => lang;

// "pt" gives Portuguese, anything else English.
export function setLanguage(code) {
  lang = code === 'pt' ? 'pt' : 'en';
  document.documentElement.lang = lang;
}

// The key's text in the current language, else in English, else the key itself.
export function t(key) {
  const own = TEXTS[lang] && TEXTS[lang][key];
  if (own !== undefined) return own;
  const en = TEXTS.en[key];
  return en !== undefined ? en : key;
}

// The caller puts back what depends on state (the composer asks for a project while none is
// active, chat.js updateEmptyState).
export function applyTranslations() {
  document.querySelectorAll('[data-i18n]').forEach((e) => { e.textContent = t(e.dataset.i18n); });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((e) => { e.placeholder = t(e.dataset.i18nPlaceholder); });
}
