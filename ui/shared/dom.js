// The pages' DOM helpers.

// The element with that id, or null.
export const $ = (id) => document.getElementById(id);

// An element, the pages' one way to build one: props set attributes
// (class, text, on*, and properties for booleans; null, undefined and false
// set nothing); children are nodes or texts, inserted as text, or arrays of
// them.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (typeof value === 'boolean') node[key] = value;
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// Adds a classic script (a vendored library) to the page; the promise
// settles once it has run, or rejects when it could not be loaded.
export function addScript(src) {
  return new Promise((resolve, reject) => {
    const failed = () => reject(new Error(`${src} could not be loaded`));
    document.head.append(el('script', { src, onload: () => resolve(), onerror: failed }));
  });
}

// Shows one button of a set of choices as chosen or not, to the eye (the
// "active" look) and to a screen reader (pressed), which a class alone does
// not tell.
export function choose(button, chosen) {
  button.classList.toggle('active', chosen);
  button.setAttribute('aria-pressed', String(chosen));
}
