'use strict';
// Loads the built winlens.node. Where it is looked for, in this order:
//   1. the file named by WINLENS_BINARY (only there, when the variable is set);
//   2. winlens.node next to this file (a packaged copy);
//   3. the repository's build: ../build/main/winlens/winlens.node.
const fs = require('node:fs');
const path = require('node:path');

function locate() {
  if (process.env.WINLENS_BINARY) return path.resolve(process.env.WINLENS_BINARY);
  const candidates = [
    path.join(__dirname, 'winlens.node'),
    path.join(__dirname, '..', 'build', 'main', 'winlens', 'winlens.node'),
  ];
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (!found) {
    throw new Error(`winlens.node not found (looked at ${candidates.join(', ')}); ` +
      'build it with `make build` or set WINLENS_BINARY');
  }
  return found;
}

module.exports = require(locate());
