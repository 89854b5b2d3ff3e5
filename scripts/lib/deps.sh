# Installs the Debian packages the build and the tests need, only when one is missing.
# Usage: install_deps [extra packages...]
HOSTDECK_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libpqxx-dev libpq-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libgtest-dev libgmock-dev
  libcrypt-dev libicu-dev liboath-dev libc-ares-dev libarchive-dev
  postgresql postgresql-client openssl procps python3-aiosmtpd dnsmasq-base shellcheck
  libssh-dev openssh-server
  libpugixml-dev
  libyaml-cpp-dev
  libpsl-dev publicsuffix
  nginx-light libpcre2-dev
  mariadb-server mariadb-client
  nodejs
)

# The validators the API description's tests run (tests/tooling: a strict YAML parser, an
# OpenAPI 3.0 validator, JSON Schema, two OpenAPI linters, a type generator), from the npm
# registry as the lockfile pins them. The
# download cache sits in the checkout's ignored .cache, so a second install needs no network.
# Usage: install_node_tools <checkout>
install_node_tools() {
  local dir="$1/tests/tooling"
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" 2>/dev/null; then return 0; fi
  echo "installing the API validators (npm ci in tests/tooling)" >&2
  # Debian's own nodejs comes without npm.
  command -v npm >/dev/null 2>&1 || apt-get install -y --no-install-recommends npm >&2
  # No package needs an install script; one would only report the install over the network.
  npm ci --prefix "$dir" --cache "$1/.cache/npm" --prefer-offline --ignore-scripts --no-audit --no-fund \
    --loglevel=error >&2
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
}

install_deps() {
  local missing=() p
  for p in "${HOSTDECK_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # The postgresql package would start a system cluster; we run our own private ones. The
  # install runs in a subshell whose exit (a failed apt-get under set -e or a signal included)
  # removes the policy file it put in place; one that was there already stays untouched.
  (
    if [ ! -e /usr/sbin/policy-rc.d ] && [ -z "$sudo" ]; then
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
      trap 'exit 130' INT
      trap 'exit 143' TERM
      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    fi
    $sudo apt-get update -qq || true
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  )
}
