# Shortens ctest's result lines for the CI log (sed -E). ctest pads every name with dots to the
# longest test name in the project (parameterised tests have names of 200 characters and more), and
# the status follows the dots directly or after spaces:
#    3/14 Test  #3: name .............   Passed    0.34 sec
#    4/14 Test  #4: name .............***Failed    0.37 sec
#    8/14 Test  #5: name .............Subprocess aborted***Exception:   0.26 sec
# which becomes "name ... Passed    0.34 sec". Only the padding after the name is replaced (the last
# run of dots before the status), so a name with dots of its own stays whole.
s/^( *[0-9]+\/[0-9]+ +Test +#[0-9]+: .*) \.{3,} */\1 ... /
