# Read by CTest after the discovered tests (TEST_INCLUDE_FILES): the cases
# that wait out the register's time-outs longest, with about the seconds each
# takes in every build type (they wait on the line, so a sanitizer costs them
# little). With many tests at once CTest starts the costliest first, so that
# a run ends on short tests, not on a 36 s case started last; a clean build
# tree has no times of earlier runs to go by. A test not named here keeps
# the time CTest measured for it last (Testing/Temporary/CTestCostData.txt).
# Each pattern is matched against the name without its Tcp./Rfc2217. prefix.
set(tavcom_costs
  "^E2eDoctor/DoctorFaults\\.NamesTheFaultAndWhatToDo/(WrongNumber|RegisterOff)( |$)" 75
  "^E2eDoctor/DoctorFaults\\.NamesTheFaultAndWhatToDo/(NoiseOnTheLine|AnswersAfterTheWindow)( |$)" 27
  "^E2eControl\\.RegisterThatDoesNotAcknowledge$" 36
  "^E2eControl\\.TwoRefusedTriesOfEveryExchangeStillSucceed$" 18
  "^UploadE2e\\.EveryTableIsStoredAsSent$" 16
  "^Waits/StallE2e\\.AnswerThatCameInTimeIsTakenAfterTheStall/(InsideRecord|RecordStart)( |$)" 12
  "^Floods/PeerFault\\.EndsWithItsCodeInTime/StxEveryTwoSeconds " 13
  "^Keys\\.CtrlCIsSwallowedAndTheTerminalRestored$" 11
  "^UploadE2e\\.(RegisterStopsAnsweringMidUpload|Table01RoundTripKeepsEveryBarcodeLength)$" 11
  "^E2eDoctor/DoctorFaults\\.NamesTheFaultAndWhatToDo/(WrongRate|LoopbackPlug|RefusedCode)( |$)" 10
  "^E2e/Events\\.TellTheRunAsItGoes/(NakToTheParameterPacket|SilentRegister)( |$)" 10
  "^PrivateMountsNeedRoot\\.SecondProgramNamesTheFirst$" 10
  "^Faults/LineFault\\.EndsWithItsCodeInTimeKeepingTheOutput/(RecordWithoutItsCr|SilentMid(Down|Up)load|NakForEveryTry) " 11
  "^Floods/PeerFault\\.EndsWithItsCodeInTime/(NakStorm|ByteFlood|TelnetCommandFlood) " 10
  "^E2eControl\\.(BrokenRecordsEndTheJob|SilenceInsideARecordEndsTheJob)$" 10
  "^E2e/ExitStatus\\.IsTheNumberShown/NakForEveryTry " 10
  "^LinkE2e\\.SilentRegisterShowsHata10AfterThreeWindows$" 9
  # Half a second in the release build, nine under the thread sanitizer.
  "^ReceiveLoop\\.RecordStartWaitIsNotCutShortByThePollBudget$" 9
  "^E2eDownload\\.EveryUploadableTableSurvivesARoundTrip$" 10
  "^WaysOut/HandBack\\.TheNextJobOpensTheLine/(Interrupted|RegisterRefuses)( |$)" 21
  "^WaysOut/HandBack\\.TheNextJobOpensTheLine/(Terminated|Crashed)( |$)" 13
  "^E2eDoctor\\.(FailedRoundTripKeepsTheFirstReadAndSaysWhere|SaysWhatHataIsOnce)$" 12)
foreach(list IN ITEMS tavcom_threaded_unit_tests_TESTS tavcom_e2e_tests_TESTS TAVCOM_E2E_tcp_TESTS
                      TAVCOM_E2E_rfc2217_TESTS)
  foreach(test IN LISTS ${list})
    string(REGEX REPLACE "^(Tcp|Rfc2217)\\." "" name "${test}")
    set(patterns ${tavcom_costs})
    while(patterns)
      list(POP_FRONT patterns pattern seconds)
      if(name MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${seconds})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
