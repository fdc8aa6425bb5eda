# check_layout(REPORT TAG WIDTH MEDIA MIN_TABLES): lays REPORT out in headless Chromium at WIDTH
# px, with its print rules applied when MEDIA is "print" (A4 is printed at its printable width,
# 190 mm = 718 px, which the caller passes), runs check_layout.js inside it and fails when a
# table is cut or overflows, a card is empty or an all but empty card stands beside a big one,
# or fewer than MIN_TABLES tables were laid out. Needs CHROMIUM and WORK.
set(_layout_js_file ${CMAKE_CURRENT_LIST_DIR}/check_layout.js)

# dom_with_script(REPORT COPY JS WIDTH MEDIA PROFILE OUT_RC OUT_DOM OUT_ERR): writes COPY, the
# REPORT with JS run at its end (and its print rules applied to the screen when MEDIA is
# "print"), lays it out in headless Chromium at WIDTH px with the profile folder PROFILE and
# returns the exit status, the DOM after the script and the error output. Needs CHROMIUM.
function(dom_with_script report copy js width media profile out_rc out_dom out_err)
  file(READ "${report}" html)
  if(media STREQUAL "print")
    string(REPLACE "@media print{" "@media all{" html "${html}")
  endif()
  string(REPLACE "</body>" "<script>\n${js}</script>\n</body>" html "${html}")
  file(WRITE ${copy} "${html}")
  execute_process(
    COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run
            --disable-extensions --hide-scrollbars --mute-audio --user-data-dir=${profile}
            --window-size=${width},1000 --dump-dom file://${copy}
    RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE err TIMEOUT 180)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_dom} "${dom}" PARENT_SCOPE)
  set(${out_err} "${err}" PARENT_SCOPE)
endfunction()

function(check_layout report tag width media min_tables)
  file(READ ${_layout_js_file} js)
  set(copy ${WORK}/layout_${tag}.html)
  dom_with_script("${report}" ${copy} "${js}" ${width} ${media} ${WORK}/chromium_layout rc dom err)
  if(NOT rc EQUAL 0 OR NOT dom MATCHES "<pre id=\"trv-layout\">tables=([0-9]+) cut=([0-9]+) empty=([0-9]+) lopsided=([0-9]+) detail=\"([^<]*)\"</pre>")
    message(FATAL_ERROR "[${tag}] no layout check result (${rc})\n${err}")
  endif()
  set(tables ${CMAKE_MATCH_1})
  set(n_cut ${CMAKE_MATCH_2})
  set(n_empty ${CMAKE_MATCH_3})
  set(n_lopsided ${CMAKE_MATCH_4})
  set(detail "${CMAKE_MATCH_5}")
  if(tables LESS min_tables OR n_cut GREATER 0 OR n_empty GREATER 0 OR n_lopsided GREATER 0)
    message(FATAL_ERROR "[${tag}] layout at ${width} px (${media}): ${tables} tables, ${n_cut} cut, ${n_empty} empty "
                        "cards, ${n_lopsided} lopsided cards: ${detail}")
  endif()
  message(STATUS "[${tag}] layout at ${width} px (${media}): ${tables} tables, none cut, no empty card")
  file(REMOVE ${copy})
endfunction()
