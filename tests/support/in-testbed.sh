#!/bin/sh
# Runs a test program with umockdev's preload library, which serves /sys and
# /dev from the testbed the program lays out (UdevTestbed.h). The sanitizer
# build's runtime wants to be loaded first and would refuse to start behind
# the preload; the order does no harm here, so it is told not to check.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" exec umockdev-wrapper "$@"
