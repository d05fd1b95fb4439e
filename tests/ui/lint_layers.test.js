// The linter keeps the pages' modules in their layers: each case puts one
// import into a real module of ui/ or tests/ui/ (as text, beside the files
// on disk) and reads what eslint.config.mjs says of it. The allowed cases
// show that the rules do not simply refuse every import.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ESLint } = require('eslint');

const ROOT = path.resolve(__dirname, '..', '..');
const CYCLE = 'import/no-cycle';
const REQUIRE_CYCLE = 'quorl/no-require-cycle';
const ZONE = 'import/no-restricted-paths';
// A module's import of one name, used (import/no-cycle passes over an import
// of no names).
const imports = (...from) => from.map((f, i) => `import { x${i} } from '${f}';\nx${i}();\n`).join('');

const CASES = [
  // A circle, in the pages and in the tests' own modules.
  { file: 'ui/agents/views.js', code: imports('./list.js'), want: [CYCLE, ZONE] },
  { file: 'ui/agents/text.js', code: imports('./forms.js'), want: [CYCLE] },
  { file: 'tests/ui/support/harness.js', code: "'use strict';\nrequire('./agents-fixture');\n", want: [REQUIRE_CYCLE] },
  { file: 'bench/page_bench.js', code: "'use strict';\nrequire('./pages_lists');\n", want: [REQUIRE_CYCLE] },
  // An Agents view importing another, and what they share reaching a view.
  { file: 'ui/agents/list.js', code: imports('./detail.js'), want: [ZONE] },
  { file: 'ui/agents/detail.js', code: imports('./creator.js'), want: [ZONE] },
  { file: 'ui/agents/runs.js', code: imports('./detail.js'), want: [CYCLE, ZONE] },
  { file: 'ui/agents/actions.js', code: imports('./agents.js'), want: [CYCLE, ZONE] },
  // The router, another section, and ui/shared/ reaching up.
  { file: 'ui/agents/forms.js', code: imports('../router.js'), want: [ZONE] },
  { file: 'ui/home/home.js', code: imports('../settings/settings.js'), want: [ZONE] },
  { file: 'ui/shared/dom.js', code: imports('../home/home.js'), want: [CYCLE, ZONE] },
  // Allowed.
  { file: 'ui/agents/list.js', code: imports('./views.js', './runs.js'), want: [] },
  { file: 'ui/agents/agents.js', code: imports('./detail.js', '../shared/dom.js'), want: [] },
  { file: 'ui/home/home.js', code: imports('../shared/shell.js', '../config.js'), want: [] },
  { file: 'tests/ui/support/look.js', code: "'use strict';\nrequire('./harness');\n", want: [] },
];

const eslint = new ESLint({ cwd: ROOT });

for (const { file, code, want } of CASES) {
  test(`${file} with ${JSON.stringify(code.trim().split('\n'))}: ${want.join(', ') || 'allowed'}`, async () => {
    const [result] = await eslint.lintText(code, { filePath: path.join(ROOT, file) });
    const rules = [...new Set(result.messages.map((m) => m.ruleId))].filter((r) => r && /^(import|quorl)\//.test(r));
    assert.deepEqual(rules.sort(), want, JSON.stringify(result.messages, null, 1));
  });
}
