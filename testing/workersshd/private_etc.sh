#!/bin/sh
# private_etc.sh COPY [SOURCE:NAME]...
#
# Gives the calling mount namespace a private /etc: a copy of the whole of
# the host's, on a tmpfs mounted at COPY (created when missing) and bound
# over /etc, then each SOURCE (a file or directory) bound over /etc/NAME of
# the copy. Run it as root in a mount namespace of its own with private
# propagation (unshare --mount --propagation private, or after
# mount --make-rprivate /), before the program that needs the files.
#
# Why not bind single files over the host's /etc/passwd: a tool on the host
# that replaces such a file by rename (useradd, userdel, a package adding a
# system user) takes the binds on it away in every other namespace, and the
# program there loses its users. The copy's files are the namespace's own, so
# whatever the host does to its /etc afterwards changes nothing here.
set -eu
copy=$1
shift
mkdir -p "$copy"
mount -t tmpfs -o mode=0755 za-private-etc "$copy"
cp -a /etc/. "$copy/"
mount --bind "$copy" /etc
for pair in "$@"; do
  src=${pair%%:*}
  name=${pair#*:}
  if [ ! -e "/etc/$name" ]; then
    if [ -d "$src" ]; then mkdir -p "/etc/$name"; else
      mkdir -p "$(dirname "/etc/$name")"
      : >"/etc/$name"
    fi
  fi
  mount --bind "$src" "/etc/$name"
done
