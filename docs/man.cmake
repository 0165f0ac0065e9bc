# The page's source SOURCE with the generated sections OPTIONS and COMMANDS put in place of
# its %%OPTIONS%% and %%COMMANDS%% lines, through scdoc into PAGE, and PAGE.gz beside it
# compressed as Debian wants (-9, no name or time stamp).
file(READ ${SOURCE} text)
file(READ ${OPTIONS} options)
file(READ ${COMMANDS} commands)
string(REPLACE "%%OPTIONS%%\n" "${options}" text "${text}")
string(REPLACE "%%COMMANDS%%\n" "${commands}" text "${text}")
file(WRITE ${PAGE}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${PAGE}.scd OUTPUT_FILE ${PAGE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GZIP} -9n INPUT_FILE ${PAGE} OUTPUT_FILE ${PAGE}.gz COMMAND_ERROR_IS_FATAL ANY)
