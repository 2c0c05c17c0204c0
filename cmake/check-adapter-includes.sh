#!/bin/sh
# Only a program's entry (its main.cpp, a benchmark's or tool's set-up, the
# device-trust host's port set-up), the Linux adapters themselves, the test
# fakes and the tests may include a Linux adapter: everything else reaches
# the platform through its ports. Lists each other file that includes one.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
found=$(grep -rlE '#[[:space:]]*include[[:space:]]*"platform/linux/' \
          --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.cc' . 2>/dev/null |
        sed 's|^\./||' |
        grep -vE '^(build[^/]*|platform/linux|platform/testing)/' |
        grep -vE '(^|/)(tests|benchmarks|fuzz)/' |
        grep -vE '(^|/)main\.cpp$' |
        grep -vxF 'nuv-device-trust/Host/DeviceTrustPorts.cpp' || true)
if [ -n "$found" ]; then
  echo "these files include a Linux adapter but are no entry, adapter or test:"
  echo "$found"
  exit 1
fi
echo "only entries, adapters and tests include Linux adapters"
