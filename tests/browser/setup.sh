#!/usr/bin/env bash
# Installs the browser test's npm dependencies (playwright-core, pinned in package-lock.json)
# into tests/browser/node_modules, only when they are missing. Chromium and Node.js come from
# Debian's packages (scripts/install-deps.sh test); playwright-core drives that Chromium and
# never downloads a browser of its own.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v node >/dev/null 2>&1; then
  echo "tests/browser/setup.sh: node not found; run scripts/install-deps.sh test" >&2
  exit 1
fi
# Debian's nodejs package comes without npm, which is a package of its own there; a Node.js
# build that bundles npm declares a conflict with that package instead, so it is only asked for
# when the command is missing.
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Installed already when the pinned version is in place.
if node -e '
  const want = require("./package.json").devDependencies["playwright-core"];
  const have = require("./node_modules/playwright-core/package.json").version;
  process.exit(want === have ? 0 : 1);
' >/dev/null 2>&1; then
  exit 0
fi

# Playwright must not fetch browsers: the test uses Debian's /usr/bin/chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
