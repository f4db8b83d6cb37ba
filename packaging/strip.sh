#!/bin/sh
# Strips as Debian's own packages are stripped: besides the symbols, the
# compiler's .comment and the .note section go; libraries keep only the
# symbols they need for linking.
for file in "$@"; do :; done
case "$file" in
  *.so | *.so.*) exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@" ;;
  *) exec strip --remove-section=.comment --remove-section=.note "$@" ;;
esac
