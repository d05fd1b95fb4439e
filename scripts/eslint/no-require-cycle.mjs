// import/no-cycle follows ES modules only: it does not read a CommonJS
// module's require()s, and the page tests' scripts and the page benches are
// CommonJS. This rule follows their relative require()s, file to file, and
// reports the one that leads back to the file it is in.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const REQUIRE = /\brequire\(\s*(['"])(\.\.?\/[^'"]+)\1\s*\)/g;
const edges = new Map(); // file -> the files it requires, read once a run

function resolved(from, request) {
  try {
    return createRequire(from).resolve(request);
  } catch {
    return null; // node reports a module that is not there
  }
}

function requiredBy(file) {
  if (!edges.has(file)) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      // Not a file: it requires nothing.
    }
    edges.set(
      file,
      Array.from(text.matchAll(REQUIRE), (m) => resolved(file, m[2])).filter((f) => f !== null)
    );
  }
  return edges.get(file);
}

// The way from `start` back to `home`, as the files passed, or null.
function wayBack(start, home) {
  const seen = new Set();
  const walk = (file, trail) => {
    if (file === home) return trail;
    if (seen.has(file)) return null;
    seen.add(file);
    for (const next of requiredBy(file)) {
      const found = walk(next, [...trail, next]);
      if (found) return found;
    }
    return null;
  };
  return walk(start, [start]);
}

export default {
  meta: {
    type: 'problem',
    docs: { description: 'A CommonJS module does not require a module that requires it back' },
    schema: [],
  },
  create(context) {
    const home = context.filename;
    return {
      CallExpression(node) {
        const [arg] = node.arguments;
        if (node.callee.type !== 'Identifier' || node.callee.name !== 'require') return;
        if (!arg || arg.type !== 'Literal' || typeof arg.value !== 'string' || !/^\.\.?\//.test(arg.value)) return;
        const target = resolved(home, arg.value);
        const way = target && wayBack(target, home);
        if (!way) return;
        const names = [home, ...way].map((f) => path.relative(context.cwd, f));
        context.report({ node, message: `Dependency cycle: ${names.join(' => ')}` });
      },
    };
  },
};
