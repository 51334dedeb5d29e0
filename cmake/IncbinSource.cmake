# t2_append_incbin(<body variable> <symbol> <section> <path>): appends to the generated C++ source
# in <body variable> an assembler block that places the file's bytes, followed by one NUL byte, in
# a read-only section under a hidden symbol, and the symbol's C declaration. Used by the scripts
# that embed files (web assets, monitor responses) at build time.
function(t2_append_incbin body_var symbol section path)
  string(REPLACE "\\" "\\\\" escaped_path "${path}")
  string(REPLACE "\"" "\\\"" escaped_path "${escaped_path}")
  set(body "${${body_var}}")
  string(APPEND body "__asm__ (\".section .rodata.${section},\\\"a\\\"\\n\"\n")
  string(APPEND body "         \".balign 16\\n\"\n")
  string(APPEND body "         \".globl ${symbol}\\n\"\n")
  string(APPEND body "         \".hidden ${symbol}\\n\"\n")
  string(APPEND body "         \"${symbol}:\\n\"\n")
  string(APPEND body "         \".incbin \\\"${escaped_path}\\\"\\n\"\n")
  string(APPEND body "         \".byte 0\\n\"\n")
  string(APPEND body "         \".previous\\n\");\n")
  string(APPEND body "extern \"C\" __attribute__ ((visibility (\"hidden\"))) const char ${symbol}[];\n\n")
  set(${body_var} "${body}" PARENT_SCOPE)
endfunction()
