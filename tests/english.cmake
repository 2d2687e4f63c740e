# The tests' messages in English whatever the caller's language: LC_ALL and
# LANGUAGE would win over LC_MESSAGES, LANG would choose it. A test that
# reads another language sets it in the environment of what it starts.
unset(ENV{LANGUAGE})
unset(ENV{LC_ALL})
set(ENV{LC_MESSAGES} C)
