# The metainfo passes the pedantic validation; the one note allowed is the
# upper case in the reverse-DNS id, which the entry's file name carries too.
# Run with -DMETAINFO=<file>.

execute_process(COMMAND appstreamcli validate --pedantic --no-net "${METAINFO}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[EWIP]: " AND NOT line MATCHES "cid-contains-uppercase-letter")
    message(FATAL_ERROR "appstreamcli: ${line}\n${out}")
  endif()
endforeach()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate failed (${rc}):\n${out}")
endif()
