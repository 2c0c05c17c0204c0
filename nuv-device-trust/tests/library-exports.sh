#!/usr/bin/env bash
# The shared library's dynamic symbols: the host's interface is there, the
# library's inner parts and the static libraries it carries are not, and it
# needs no Qt library.
set -euo pipefail
library=$1
shift
# Further arguments: more names that must be exported.
symbols=$(nm -D --defined-only -C "$library")
fail=0
for wanted in 'nuv::SetVodavivAvezeDaror' 'nuv::kUnlocalizedDescriptionKey' 'nuv::kIDParams' \
              'nuv::kMacSerialNumberKey' 'nuv::kDeviceIDKey' \
              'nuv::NUVPostureCheckRunner::macPostureCheckRunner' \
              'nuv::NUVPostureCheckRunner::runPostureCheckFromDocument' \
              'nuv::NUVDTLogger::setLogger' 'nuv::NUVDTHostLogger::~NUVDTHostLogger' \
              'nuv::NUVDeviceIDsInterface::getMacSerialNumber' "$@"; do
  if ! grep -qF -- "$wanted" <<<"$symbols"; then echo "not exported: $wanted"; fail=1; fi
done
for hidden in 'nuv::runChild(' 'nuv::parseOutsideJson(' 'nuv::NUVTask::' 'nuv::compareVersionTexts('; do
  if grep -qF -- "$hidden" <<<"$symbols"; then echo "exported but inner: $hidden"; fail=1; fi
done
if readelf -d "$library" | grep -i 'NEEDED' | grep -qi 'qt'; then
  echo "links Qt:"; readelf -d "$library" | grep NEEDED; fail=1
fi
exit $fail
