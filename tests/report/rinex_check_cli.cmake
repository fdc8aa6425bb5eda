# trevana-rinex-check end to end, and its report in a real browser.
#   - a missing file: exit 1, nothing written;
#   - the Septentrio rover with its navigation file: exit 0, one line per verdict, the report
#     written where --out says; a second run never overwrites it (a numbered name instead);
#   - a header without any readable epoch: still analysed (exit 0), both verdicts "uygun değil";
#   - the language: Turkish without settings, English with --lang en, and English when the
#     settings file says so (no --lang): the printed lines and the report, byte for byte different;
#   - a FIFO: exit 1 at once with a message; compressed files (compact RINEX, .Z): analysed;
#   - with BROWSER=ON, headless Chromium loads the report: every section heading in order, the
#     five charts, the verdict cards, and a screenshot that is not blank (png_ink); laid out at
#     1300 px and on A4, no table is cut and no card empty (layout_check.cmake).
# Skipped ("SKIPPED:") without the shared data folder, and for the browser part without Chromium.
#
# Inputs: EXE (trevana-rinex-check), DATA (shared data folder), PNG_INK, WORK, BROWSER (ON/OFF).
cmake_minimum_required(VERSION 3.25)

set(obs ${DATA}/ppk/septentrio-1m-static/rover.obs)
set(nav ${DATA}/ppk/septentrio-1m-static/base.nav)
if(NOT EXISTS ${obs})
  message("SKIPPED: no shared data folder at ${DATA}")
  return()
endif()
if(BROWSER)
  find_program(CHROMIUM NAMES chromium chromium-browser google-chrome-stable google-chrome)
  if(NOT CHROMIUM)
    message("SKIPPED: no Chromium found; the RINEX report was not checked in a browser")
    return()
  endif()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A private configuration folder: no settings file unless a case writes one.
set(EXE ${CMAKE_COMMAND} -E env XDG_CONFIG_HOME=${WORK}/config HOME=${WORK} ${EXE})

if(NOT BROWSER)
  execute_process(COMMAND ${EXE} ${WORK}/missing.obs --out ${WORK}/missing.html
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR EXISTS ${WORK}/missing.html OR NOT err MATCHES "trevana-rinex-check: ")
    message(FATAL_ERROR "missing file: exit ${rc}, expected 1\n${out}\n${err}")
  endif()
endif()

execute_process(COMMAND ${EXE} ${obs} ${nav} --out ${WORK}/rover.html
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rover: exit ${rc}\n${out}\n${err}")
endif()
if(NOT out MATCHES "^RTK: (uygun|riskli|uygun değil) \\(%[0-9]+ uygunluk puanı\\)\nPPK: (uygun|riskli|uygun değil) \\(%[0-9]+ uygunluk puanı\\)\nrapor: [^\n]*rover.html\n$")
  message(FATAL_ERROR "rover: unexpected output\n${out}")
endif()
if(NOT EXISTS ${WORK}/rover.html)
  message(FATAL_ERROR "rover: no report at ${WORK}/rover.html")
endif()

if(NOT BROWSER)
  file(SIZE ${WORK}/rover.html first_size)
  execute_process(COMMAND ${EXE} ${obs} --out ${WORK}/rover.html RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  file(SIZE ${WORK}/rover.html size_after)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "rapor: [^\n]*rover_2.html" OR NOT size_after EQUAL first_size)
    message(FATAL_ERROR "second run: exit ${rc}, the first report must stay and a numbered one appear\n${out}")
  endif()

  file(WRITE ${WORK}/empty.rnx
       "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
       "G    4 C1C L1C D1C S1C                                      SYS / # / OBS TYPES\n"
       "                                                            END OF HEADER\n")
  execute_process(COMMAND ${EXE} ${WORK}/empty.rnx RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "RTK: uygun değil" OR NOT out MATCHES "PPK: uygun değil"
     OR NOT EXISTS ${WORK}/empty_RINEX_Analizi.html)
    message(FATAL_ERROR "empty file: exit ${rc}\n${out}\n${err}")
  endif()
  # English by option, and by the settings.
  execute_process(COMMAND ${EXE} ${obs} ${nav} --out ${WORK}/rover_en.html --lang en
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^RTK: (suitable|risky|unsuitable|too short to judge) \\(suitability score [0-9]+%\\)\nPPK: (suitable|risky|unsuitable|too short to judge) \\(suitability score [0-9]+%\\)\nreport: [^\n]*rover_en.html\n$")
    message(FATAL_ERROR "--lang en: unexpected output\n${out}\n${err}")
  endif()
  file(READ ${WORK}/rover_en.html en_html)
  if(NOT en_html MATCHES "<html lang=\"en\">" OR NOT en_html MATCHES "RINEX Data Quality Analysis"
     OR en_html MATCHES "Uygunluk|uydu|Genel Bakış")
    message(FATAL_ERROR "--lang en: the report is not English")
  endif()
  file(WRITE ${WORK}/config/Velmora/Trevana/settings.json "{\n  \"language\": \"en\"\n}\n")
  execute_process(COMMAND ${EXE} ${obs} ${nav} --out ${WORK}/rover_settings.html
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^RTK: [^\n]*suitability score" OR NOT out MATCHES "report: [^\n]*rover_settings.html")
    message(FATAL_ERROR "settings language en: unexpected output\n${out}\n${err}")
  endif()
  file(READ ${WORK}/rover_settings.html settings_html)
  if(NOT settings_html MATCHES "<html lang=\"en\">")
    message(FATAL_ERROR "settings language en: the report is not English")
  endif()
  file(REMOVE ${WORK}/config/Velmora/Trevana/settings.json)
  # A FIFO named like an observation file: refused at once with a message, never waited on.
  execute_process(COMMAND mkfifo ${WORK}/f.obs RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${EXE} ${WORK}/f.obs RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
    if(NOT rc EQUAL 1 OR NOT err MATCHES "f.obs: not a regular file")
      message(FATAL_ERROR "FIFO: exit ${rc}, expected 1 with a message\n${out}\n${err}")
    endif()
  endif()
  # Compressed inputs as permanent networks publish them: Hatanaka compact RINEX 3 and a
  # Unix-compressed RINEX 2 file are analysed like plain ones.
  foreach(name P43300USA_R_20190012056_17M_15S_MO.crx ac660270.18o.Z)
    set(file ${DATA}/rinex/compressed/${name})
    if(NOT EXISTS ${file})
      continue()
    endif()
    execute_process(COMMAND ${EXE} ${file} --out ${WORK}/${name}.html
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: exit ${rc}\n${out}\n${err}")
    endif()
    file(READ ${WORK}/${name}.html html)
    if(html MATCHES "Dosyada okunabilir epok bulunamadı")
      message(FATAL_ERROR "${name}: exit ${rc}, expected the epochs analysed\n${out}\n${err}")
    endif()
  endforeach()
  message(STATUS "trevana-rinex-check: exit statuses, output lines, languages, refusals, compressed inputs and never-overwrite names as expected")
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

set(browser_flags --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run
                  --disable-extensions --hide-scrollbars --mute-audio --user-data-dir=${WORK}/chromium)
execute_process(COMMAND ${CHROMIUM} ${browser_flags} --dump-dom file://${WORK}/rover.html
                RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE err TIMEOUT 180)
if(NOT rc EQUAL 0 OR dom STREQUAL "")
  message(FATAL_ERROR "chromium --dump-dom failed (${rc})\n${err}")
endif()
set(last -1)
foreach(heading "<h1><small>VELMORA · TREVANA</small>RINEX Veri Kalite Analizi</h1>"
                "<h2>RTK / PPK Uygunluk Değerlendirmesi</h2>" "<h3>RTK için uygunluk</h3>"
                "<h3>PPK için uygunluk</h3>" "<h2>Genel Bakış</h2>" "<div class=\"kpi\">"
                "<h2>Uydu Sayısı (Zaman)</h2>" "<h3>SNR (Zaman)</h3>" "<h3>DOP (Zaman)</h3>"
                "<h3>SNR Isı Haritası</h3>" "<h3>Gökyüzü Dağılımı (Sky Plot)</h3>" "<h3>Uydu Tablosu</h3>"
                "<h2>Yorum</h2>" "<h2>Özet</h2>" "<footer>")
  string(FIND "${dom}" "${heading}" at)
  if(at LESS 0 OR NOT at GREATER last)
    message(FATAL_ERROR "section ${heading} missing or out of order")
  endif()
  set(last ${at})
endforeach()
string(REGEX MATCHALL "<svg " svgs "${dom}")
list(LENGTH svgs n_svg)
if(NOT n_svg EQUAL 5)
  message(FATAL_ERROR "${n_svg} charts in the page, expected 5")
endif()

set(shot ${WORK}/rover.png)
execute_process(COMMAND ${CHROMIUM} ${browser_flags} --window-size=1280,2400 --screenshot=${shot} file://${WORK}/rover.html
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
if(NOT rc EQUAL 0 OR NOT EXISTS ${shot})
  message(FATAL_ERROR "chromium --screenshot failed (${rc})\n${err}")
endif()
execute_process(COMMAND ${PNG_INK} ${shot} RESULT_VARIABLE rc OUTPUT_VARIABLE ink ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT ink MATCHES "^([0-9]+) ([0-9]+) ([0-9]+)")
  message(FATAL_ERROR "cannot read the screenshot: ${err}")
endif()
math(EXPR min_dark "${CMAKE_MATCH_1} * ${CMAKE_MATCH_2} / 50")
if(CMAKE_MATCH_3 LESS min_dark)
  message(FATAL_ERROR "the screenshot looks blank: ${CMAKE_MATCH_3} dark pixels")
endif()
message(STATUS "RINEX report in Chromium: ${n_svg} charts, every section in order, ${CMAKE_MATCH_3} dark pixels")
# On screen and on paper: no table cut or scrolled, no empty card, nothing all but empty beside
# the satellite table.
include(${CMAKE_CURRENT_LIST_DIR}/layout_check.cmake)
check_layout(${WORK}/rover.html rinex_1300 1300 screen 2)
check_layout(${WORK}/rover.html rinex_a4 718 print 2)
file(REMOVE_RECURSE ${WORK})
