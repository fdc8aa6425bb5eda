# A real browser as the witness of the processing report. Makes the demo survey, processes it
# once in Turkish and once in English (the language comes from the settings file, placed in a
# private configuration folder), then lets headless Chromium
#   - load the report and dump its DOM: every section heading is there, in order, in the
#     language of the run, and the page carries its charts;
#   - take a screenshot: the page is not blank (png_ink counts the dark pixels);
#   - print it to PDF: a real, multi-page document comes out;
#   - lay it out at 1300 px and on an A4 page (the print rules applied at the
#     page's printable width) with MEASURE run inside it: the smallest chart text, as rendered
#     after layout, is at least 10 px; and with check_layout.js: no table cut or scrolled, no
#     empty card (layout_check.cmake);
#   - offline, the environment card says that its data was not fetched.
# The same size checks, screenshots and PDFs are made for a report of a real rover/base pair
# from SHARED_DATA (made by REAL_REPORT), when that data is there. Screenshots and PDFs stay in
# WORK/pictures for looking at.
# Without a Chromium the test reports "SKIPPED" (see the test's SKIP_REGULAR_EXPRESSION).
#
# Inputs: EXE (trevana), DEMO (trevana-demo), PNG_INK, REAL_REPORT, SHARED_DATA, CATALOGUE
# (strings.tsv), MEASURE (measure_chart_text.js), WORK.
cmake_minimum_required(VERSION 3.25)

find_program(CHROMIUM NAMES chromium chromium-browser google-chrome-stable google-chrome)
if(NOT CHROMIUM)
  message("SKIPPED: no Chromium found; the report was not checked in a browser")
  return()
endif()

set(survey ${WORK}/demo_survey)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${DEMO} ${survey} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trevana-demo failed: ${rc}")
endif()

# Section headings in document order; the two at the end appear only with LiDAR sets or
# skipped photos. Their texts come from the catalogue, one language per column.
set(required ortho_preview solution_quality interpret_title gnss_quality env_title algo_title flights_title duration_title
             route_map base_info summary)
file(STRINGS ${CATALOGUE} rows REGEX "^rep\\.[a-z_0-9]+\t" ENCODING UTF-8)
# The browser serialises text with "&", "<" and ">" as character references.
function(html_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
foreach(row IN LISTS rows)
  if(row MATCHES "^rep\\.([a-z_0-9]+)\t([^\t]*)\t([^\t]*)$")
    set(key ${CMAKE_MATCH_1})
    html_text(text_tr_${key} "${CMAKE_MATCH_2}")
    html_text(text_en_${key} "${CMAKE_MATCH_3}")
  endif()
endforeach()

set(browser_flags --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run
                  --disable-extensions --hide-scrollbars --mute-audio)
set(pictures ${WORK}/pictures)
file(MAKE_DIRECTORY ${pictures})
file(READ ${MEASURE} measure_js)
include(${CMAKE_CURRENT_LIST_DIR}/layout_check.cmake)

# The smallest rendered chart text of `report` laid out at `width` px, in print when `media` is
# "print" (the report's print rules then apply to the screen layout: A4 is printed at its
# printable width, which the caller passes as the width). Fails below 10 px.
set(min_text_px 10)
function(check_text_size report tag width media)
  set(copy ${WORK}/measure_${tag}.html)
  dom_with_script("${report}" ${copy} "${measure_js}" ${width} ${media} ${WORK}/chromium_measure rc dom err)
  if(NOT rc EQUAL 0 OR NOT dom MATCHES "<pre id=\"trv-measure\">texts=([0-9]+) min_px=([0-9.]+|Infinity) ([^<]*)</pre>")
    message(FATAL_ERROR "[${tag}] no chart text measurement (${rc})\n${err}")
  endif()
  set(n ${CMAKE_MATCH_1})
  set(min_px ${CMAKE_MATCH_2})
  set(detail "${CMAKE_MATCH_3}")
  if(n LESS 20)
    message(FATAL_ERROR "[${tag}] only ${n} chart texts measured")
  endif()
  if(min_px LESS min_text_px)
    message(FATAL_ERROR "[${tag}] chart text rendered at ${min_px} px, below ${min_text_px} px: ${detail}")
  endif()
  message(STATUS "[${tag}] ${n} chart texts, smallest ${min_px} px (${detail})")
  file(REMOVE ${copy})
endfunction()

# Screenshots at two screen widths (tall windows, so most of the page is in the picture), the
# A4 PDF, and the text sizes at 1300 px and on A4 (190 mm printable = 718 px). Wider windows lay
# the page out as at 1300 px: the page stops growing at 1120 px.
function(look_at report tag)
  foreach(size 1366,7000 1920,7000)
    string(REPLACE "," "x" name ${size})
    execute_process(
      COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${WORK}/chromium_look --window-size=${size}
              --screenshot=${pictures}/${tag}_${name}.png file://${report}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 180)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "[${tag}] screenshot at ${size} failed (${rc})\n${err}")
    endif()
  endforeach()
  execute_process(
    COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${WORK}/chromium_look --no-pdf-header-footer
            --print-to-pdf=${pictures}/${tag}.pdf file://${report}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[${tag}] print to PDF failed (${rc})\n${err}")
  endif()
  # An A4 page: 595 x 842 points.
  file(STRINGS ${pictures}/${tag}.pdf boxes REGEX "/MediaBox ?\\[ ?0 0 59[45][. ]")
  if(NOT boxes)
    message(FATAL_ERROR "[${tag}] the PDF pages are not A4")
  endif()
  check_text_size("${report}" ${tag}_1300 1300 screen)
  check_text_size("${report}" ${tag}_a4 718 print)
  # No table cut or scrolled (the base table's last column, "Flights using it", included), no
  # empty card, on screen and on paper. Flights, durations, base, summary and satellite tables.
  check_layout("${report}" ${tag}_1300 1300 screen 5)
  check_layout("${report}" ${tag}_a4 718 print 5)
endfunction()

foreach(lang tr en)
  # 1. Process the survey with the language stored in the settings.
  set(config ${WORK}/config_${lang})
  file(WRITE ${config}/Velmora/Trevana/settings.json
    "{\n  \"language\": \"${lang}\",\n  \"telemetry_enabled\": false,\n  \"extra\": {\"network_services\": false}\n}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env XDG_CONFIG_HOME=${config} HOME=${WORK}
            ${EXE} --process ${survey} --out ${WORK}/out_${lang}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 900)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[${lang}] trevana --process: exit ${rc}\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "report: ([^\n]*Trevana_Report[^\n]*\\.html)")
    message(FATAL_ERROR "[${lang}] no report path printed\n${out}")
  endif()
  set(report "${CMAKE_MATCH_1}")
  if(NOT EXISTS "${report}")
    message(FATAL_ERROR "[${lang}] the printed report does not exist: ${report}")
  endif()
  file(SIZE "${report}" report_size)
  set(url "file://${report}")
  set(profile ${WORK}/chromium_${lang})

  # 2. The DOM as the browser built it.
  execute_process(
    COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${profile} --dump-dom ${url}
    RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0 OR dom STREQUAL "")
    message(FATAL_ERROR "[${lang}] chromium --dump-dom failed (${rc})\n${err}")
  endif()
  if(NOT dom MATCHES "<html lang=\"${lang}\"")
    message(FATAL_ERROR "[${lang}] the page's language is not ${lang}")
  endif()
  string(FIND "${dom}" "<small>VELMORA · TREVANA</small>${text_${lang}_subtitle}</h1>" at)
  if(at LESS 0)
    message(FATAL_ERROR "[${lang}] header missing or in the wrong language")
  endif()
  set(last -1)
  set(previous "(start)")
  foreach(key IN LISTS required)
    set(heading "${text_${lang}_${key}}")
    string(FIND "${dom}" "<h2>${heading}" at)
    if(at LESS 0)
      message(FATAL_ERROR "[${lang}] heading rep.${key} \"${heading}\" not in the page")
    endif()
    if(NOT at GREATER last)
      message(FATAL_ERROR "[${lang}] heading rep.${key} \"${heading}\" is not after ${previous}")
    endif()
    set(last ${at})
    set(previous "rep.${key}")
  endforeach()
  # Two flights: a GNSS sub-heading per flight, the flights table says (2).
  string(FIND "${dom}" "<h2>${text_${lang}_flights_title} (2)</h2>" at)
  if(at LESS 0)
    message(FATAL_ERROR "[${lang}] the flights heading does not count two flights")
  endif()
  string(REGEX MATCHALL "<h3><span class=\"chip\"" flight_heads "${dom}")
  list(LENGTH flight_heads n_heads)
  if(NOT n_heads EQUAL 2)
    message(FATAL_ERROR "[${lang}] ${n_heads} per-flight GNSS headings, expected 2")
  endif()
  string(REGEX MATCHALL "<svg " svgs "${dom}")
  list(LENGTH svgs n_svg)
  if(n_svg LESS 15)
    message(FATAL_ERROR "[${lang}] only ${n_svg} charts in the page")
  endif()
  if(NOT dom MATCHES "src=\"data:image/png;base64,")
    message(FATAL_ERROR "[${lang}] the logo is not embedded")
  endif()
  # Offline (network services off): the environment card says the data was not fetched.
  string(FIND "${dom}" "<div class=\"note\">${text_${lang}_env_none}</div>" at)
  if(at LESS 0)
    message(FATAL_ERROR "[${lang}] the environment card does not say that nothing was fetched")
  endif()

  # 3. Screenshot: a rendered page has text, charts and the header band.
  set(shot ${WORK}/report_${lang}.png)
  execute_process(
    COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${profile} --window-size=1280,2400 --screenshot=${shot} ${url}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${shot})
    message(FATAL_ERROR "[${lang}] chromium --screenshot failed (${rc})\n${err}")
  endif()
  execute_process(COMMAND ${PNG_INK} ${shot} RESULT_VARIABLE rc OUTPUT_VARIABLE ink ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT ink MATCHES "^([0-9]+) ([0-9]+) ([0-9]+)")
    message(FATAL_ERROR "[${lang}] cannot read the screenshot: ${err}")
  endif()
  set(w ${CMAKE_MATCH_1})
  set(h ${CMAKE_MATCH_2})
  set(dark ${CMAKE_MATCH_3})
  math(EXPR pixels "${w} * ${h}")
  math(EXPR min_dark "${pixels} / 50")  # 2 %: a blank or unstyled page has far less
  if(dark LESS min_dark)
    message(FATAL_ERROR "[${lang}] the screenshot looks blank: ${dark} dark pixels of ${pixels}")
  endif()

  # 4. Print to PDF.
  set(pdf ${WORK}/report_${lang}.pdf)
  execute_process(
    COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${profile} --no-pdf-header-footer --print-to-pdf=${pdf} ${url}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${pdf})
    message(FATAL_ERROR "[${lang}] chromium --print-to-pdf failed (${rc})\n${err}")
  endif()
  file(SIZE ${pdf} pdf_size)
  file(READ ${pdf} pdf_head LIMIT 5 HEX)  # "%PDF-"
  file(STRINGS ${pdf} page_objects REGEX "/Type ?/Page($|[^s])")
  list(LENGTH page_objects n_pages)
  if(NOT pdf_head STREQUAL "255044462d" OR pdf_size LESS 30000 OR n_pages LESS 2)
    message(FATAL_ERROR "[${lang}] the PDF looks wrong: ${pdf_size} bytes, ${n_pages} pages, first bytes ${pdf_head}")
  endif()
  message(STATUS "[${lang}] report ${report_size} bytes, ${n_svg} charts; screenshot ${w}x${h} with ${dark} dark "
                 "pixels; PDF ${pdf_size} bytes, ${n_pages} pages")
  look_at("${report}" demo_${lang})
endforeach()

# A real pair: the moving u-blox rover against its base.
set(pair ${SHARED_DATA}/ppk/ublox-l1-moving)
if(EXISTS ${pair}/yamatogawa_rover.obs)
  execute_process(
    COMMAND ${REAL_REPORT} ${pair}/yamatogawa_rover.obs ${pair}/yamatogawa_master.obs ${pair}/brdc0060.10n
            ${WORK}/real
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 900)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "real_report failed (${rc})\n${out}\n${err}")
  endif()
  foreach(lang tr en)
    look_at(${WORK}/real/report_${lang}.html real_${lang})
  endforeach()
  # The English report as the browser shows it: no Turkish-only letter and no Turkish unit or
  # word (the pair's names are ASCII).
  execute_process(
    COMMAND ${CHROMIUM} ${browser_flags} --user-data-dir=${WORK}/chromium_real --dump-dom file://${WORK}/real/report_en.html
    RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0 OR dom STREQUAL "")
    message(FATAL_ERROR "[real_en] chromium --dump-dom failed (${rc})\n${err}")
  endif()
  string(REGEX MATCH "[^\n]{0,60}(ç|ğ|ı|ö|ş|ü|Ç|Ğ|İ|Ö|Ş|Ü|>dk<| dk<| sn<|uydu|GZK|güçlü)[^\n]{0,60}" turkish "${dom}")
  if(turkish)
    message(FATAL_ERROR "[real_en] Turkish in the English report: ${turkish}")
  endif()
  string(FIND "${dom}" "<div class=\"note\">${text_en_env_none}</div>" at)
  if(at LESS 0)
    message(FATAL_ERROR "[real_en] the environment card does not say that nothing was fetched")
  endif()
else()
  message(STATUS "no real pair under ${SHARED_DATA}: the real-data report was not checked")
endif()

# Everything but the pictures goes.
file(GLOB leftovers ${WORK}/*)
list(REMOVE_ITEM leftovers ${pictures})
file(REMOVE_RECURSE ${leftovers})
