# Sourced by the suite's shell tests: the same clean start as the test
# programs' (clean_environment.cpp), the variables of the caller's shell
# that choose ports, logs, traces, registers, the configuration file and the
# XDG folders unset, and the programs' messages in English.
for name in $(compgen -v EKVO_) $(compgen -v XDG_); do
  [ "$name" = EKVO_PAGE_SCREENSHOT ] || unset "$name"
done
unset name LANGUAGE LC_ALL
export LC_MESSAGES=C
