#include "common/db/schema/schema_statements.h"

namespace schema {
namespace {

// ---- Base tables -------------------------------------------------------------------------------

constexpr const char* kTableZaftinfo =
    "CREATE TABLE {db}.`zaftinfo` ("
    "`infoname` varchar(45) NOT NULL DEFAULT '',"
    "`incocontent` varchar(512) NOT NULL DEFAULT ''"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableLog =
    "CREATE TABLE {db}.`log` ("
    "`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`loginfo` varchar(20000) NOT NULL DEFAULT ''"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableOperationRecord =
    "CREATE TABLE {db}.`operation_record` ("
    "`RecordTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`user` varchar(128) NOT NULL DEFAULT '',"
    "`OptRemark` varchar(256) NOT NULL DEFAULT ''"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTablePointValueBuffer =
    "CREATE TABLE {db}.`point_value_buffer` ("
    "`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`pointname` varchar(255) NOT NULL DEFAULT '0',"
    "`pointvalue` varchar(20000) NOT NULL DEFAULT '0'"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableRealtimeInput =
    "CREATE TABLE {db}.`realtimedata_input` ("
    "`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`pointvalue` varchar(20000) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`pointname`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableRealtimeOutput =
    "CREATE TABLE {db}.`realtimedata_output` ("
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`pointvalue` varchar(20000) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`pointname`)"
    ") ENGINE=MEMORY DEFAULT CHARSET=utf8;";

#define QOR_UNIT_TABLE(n)                                                                       \
  "CREATE TABLE IF NOT EXISTS {db}.`unit" n "` ("                                               \
  "`unitproperty01` text,`unitproperty02` text,`unitproperty03` text,`unitproperty04` text,"    \
  "`unitproperty05` text,`unitproperty06` text,`unitproperty07` text,`unitproperty08` text,"    \
  "`unitproperty09` text,`unitproperty10` text,`unitproperty11` text,`unitproperty12` text,"    \
  "`unitproperty13` text,`unitproperty14` text,`unitproperty15` text"                           \
  ") ENGINE=InnoDB DEFAULT CHARSET=utf8;"

constexpr const char* kTableUserlistOnline =
    "CREATE TABLE IF NOT EXISTS {db}.`userlist_online` ("
    "`username` varchar(64) NOT NULL DEFAULT '',"
    "`userhost` varchar(64) NOT NULL,"
    "`priority` int(10) unsigned NOT NULL,"
    "`usertype` varchar(64) NOT NULL,"
    "`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "PRIMARY KEY (`username`,`usertype`)"
    ") ENGINE=MEMORY DEFAULT CHARSET=utf8;";

constexpr const char* kTableWarningConfig =
    "CREATE TABLE IF NOT EXISTS {db}.`warning_config` ("
    "`HHEnable` int(10) unsigned DEFAULT NULL,"
    "`HEnable` int(10) unsigned DEFAULT NULL,"
    "`LEnable` int(10) unsigned DEFAULT NULL,"
    "`LLEnable` int(10) unsigned DEFAULT NULL,"
    "`HHLimit` double DEFAULT NULL,"
    "`HLimit` double DEFAULT NULL,"
    "`LLimit` double DEFAULT NULL,"
    "`LLLimit` double DEFAULT NULL,"
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`HHwarninginfo` varchar(255) DEFAULT NULL,"
    "`Hwarninginfo` varchar(255) DEFAULT NULL,"
    "`Lwarninginfo` varchar(255) DEFAULT NULL,"
    "`LLwarninginfo` varchar(255) DEFAULT NULL,"
    "`boolwarning` int(11) DEFAULT NULL,"
    "`boolwarninginfo` varchar(255) DEFAULT NULL,"
    "`boolwarninglevel` int(11) DEFAULT NULL,"
    "`unitproperty01` varchar(255) DEFAULT NULL,"
    "`unitproperty02` varchar(255) DEFAULT NULL,"
    "`unitproperty03` varchar(255) DEFAULT NULL,"
    "`unitproperty04` varchar(255) DEFAULT NULL,"
    "`unitproperty05` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableWarningRecord =
    "CREATE TABLE IF NOT EXISTS {db}.`warningrecord` ("
    "`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`code` int(10) unsigned NOT NULL DEFAULT '0',"
    "`info` varchar(1024) NOT NULL DEFAULT '',"
    "`level` int(10) unsigned NOT NULL DEFAULT '0',"
    "`endtime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`confirmed` int(10) unsigned NOT NULL DEFAULT '0',"
    "`confirmeduser` varchar(2000) NOT NULL DEFAULT '',"
    "`bindpointname` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableFilestorage =
    "CREATE TABLE IF NOT EXISTS {db}.`filestorage` ("
    "`fileid` varchar(255) NOT NULL,"
    "`filename` varchar(255) NOT NULL DEFAULT '',"
    "`filedescription` varchar(255) DEFAULT NULL,"
    "`fileupdatetime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "`reserve01` varchar(255) DEFAULT NULL,"
    "`reserve02` varchar(255) DEFAULT NULL,"
    "`reserve03` varchar(255) DEFAULT NULL,"
    "`reserve04` varchar(255) DEFAULT NULL,"
    "`reserve05` varchar(255) DEFAULT NULL,"
    "`fileblob` LONGBLOB DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableZaftuser =
    "CREATE TABLE IF NOT EXISTS {db}.`zaftuser` ("
    "`userid` varchar(255) DEFAULT NULL,"
    "`username` varchar(255) DEFAULT NULL,"
    "`userpwd` varchar(255) DEFAULT NULL,"
    "`userfullname` varchar(255) DEFAULT NULL,"
    "`usersex` varchar(255) DEFAULT NULL,"
    "`usermobile` varchar(255) DEFAULT NULL,"
    "`useremail` varchar(255) DEFAULT NULL,"
    "`usercreatedt` varchar(255) DEFAULT NULL,"
    "`userstatus` varchar(255) DEFAULT NULL,"
    "`userpic` LONGBLOB DEFAULT NULL,"
    "`userofrole` varchar(255) DEFAULT NULL,"
    "`unitproperty01` varchar(255) DEFAULT NULL,"
    "`unitproperty02` varchar(255) DEFAULT NULL,"
    "`unitproperty03` varchar(255) DEFAULT NULL,"
    "`unitproperty04` varchar(255) DEFAULT NULL,"
    "`unitproperty05` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableZaftrole =
    "CREATE TABLE IF NOT EXISTS {db}.`zaftrole` ("
    "`roleid` varchar(255) DEFAULT NULL,"
    "`rolename` varchar(255) DEFAULT NULL,"
    "`roledesc` varchar(255) DEFAULT NULL,"
    "`rolecreatedt` varchar(255) DEFAULT NULL,"
    "`rolestatus` varchar(255) DEFAULT NULL,"
    "`rolerightbasic` TEXT DEFAULT NULL,"
    "`rolerightpage` TEXT DEFAULT NULL,"
    "`rolerightwritepoint` TEXT DEFAULT NULL,"
    "`roleright1` TEXT DEFAULT NULL,"
    "`roleright2` TEXT DEFAULT NULL,"
    "`roleright3` TEXT DEFAULT NULL,"
    "`roleright4` TEXT DEFAULT NULL,"
    "`roleright5` TEXT DEFAULT NULL,"
    "`unitproperty01` varchar(255) DEFAULT NULL,"
    "`unitproperty02` varchar(255) DEFAULT NULL,"
    "`unitproperty03` varchar(255) DEFAULT NULL,"
    "`unitproperty04` varchar(255) DEFAULT NULL,"
    "`unitproperty05` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableDtuSendBuffer =
    "CREATE TABLE IF NOT EXISTS {db}.`dtu_send_buffer` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`time` datetime NOT NULL,"
    "`filename` varchar(256) DEFAULT NULL,"
    "`subtype` int(10) unsigned NOT NULL DEFAULT '0',"
    "`trycount` int(10) unsigned NOT NULL DEFAULT '0',"
    "`content` text,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB AUTO_INCREMENT=49 DEFAULT CHARSET=utf8;";

constexpr const char* kTableDtuReceiveBuffer =
    "CREATE TABLE IF NOT EXISTS {db}.`dtu_receive_buffer` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`time` datetime NOT NULL,"
    "`type` int(10) unsigned NOT NULL DEFAULT '0',"
    "`content` text,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB AUTO_INCREMENT=49 DEFAULT CHARSET=utf8;";

constexpr const char* kTableDtuUpdateBuffer =
    "CREATE TABLE IF NOT EXISTS {db}.`dtu_update_buffer` ("
    "`time` datetime NOT NULL,"
    "`filename` varchar(255) DEFAULT NULL,"
    "`cmdid` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// The default operator user; inserted only when no user of that name exists, so an upgrade of a
// database that already holds it does not add a second row.
constexpr const char* kRowDefaultUser =
    "INSERT INTO {db}.`zaftuser` (`userid`,`username`,`userpwd`,`userofrole`) "
    "SELECT '0','{opuser}','{oppwd}','3' FROM DUAL WHERE NOT EXISTS "
    "(SELECT 1 FROM {db}.`zaftuser` WHERE `username` = '{opuser}');";

// ---- Application tables ------------------------------------------------------------------------

constexpr const char* kTableLogicOutputPointRecord =
    "CREATE TABLE IF NOT EXISTS {db}.`logic_output_point_record` ("
    "`logicname` text,`pointtime` text,`pointname` text,`pointvalue` text,"
    "`unitproperty05` text,`unitproperty06` text,`unitproperty07` text,`unitproperty08` text,"
    "`unitproperty09` text,`unitproperty10` text,`unitproperty11` text,`unitproperty12` text,"
    "`unitproperty13` text,`unitproperty14` text,`unitproperty15` text"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableReportHistory =
    "CREATE TABLE IF NOT EXISTS {db}.`report_history` ("
    "`id` INT(10) unsigned NOT NULL,"
    "`name` varchar(255),"
    "`description` varchar(1024),"
    "`gentime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`filesize` INT(10),"
    "`author` varchar(255),"
    "`url` varchar(655),"
    "`reportTimeFrom` timestamp,"
    "`reportTimeTo` timestamp,"
    "`reportTimeType` INT(10),"
    "`unitproperty01` text,`unitproperty02` text,`unitproperty03` text,`unitproperty04` text,"
    "`unitproperty05` text,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableSysLogic =
    "CREATE TABLE IF NOT EXISTS {db}.`sys_logic` ("
    "`name` varchar(255) DEFAULT NULL,"
    "`author` varchar(255) DEFAULT NULL,"
    "`version` varchar(255) DEFAULT NULL,"
    "`group_name` varchar(255) DEFAULT NULL,"
    "`order_index` INT(10),"
    "`description` varchar(255) DEFAULT NULL,"
    "`param_input` TEXT DEFAULT NULL,"
    "`param_output` TEXT DEFAULT NULL,"
    "`unitproperty01` varchar(255) DEFAULT NULL,"
    "`unitproperty02` varchar(255) DEFAULT NULL,"
    "`unitproperty03` varchar(255) DEFAULT NULL,"
    "`unitproperty04` varchar(255) DEFAULT NULL,"
    "`unitproperty05` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

#define QOR_ENV_TABLE(name)                                                 \
  "CREATE TABLE IF NOT EXISTS {db}.`" name "` ("                            \
  "`id` INT(10),"                                                           \
  "`type` INT(10),"                                                         \
  "`enabled` INT(10),"                                                      \
  "`name` varchar(255) NOT NULL DEFAULT 'unnamed',"                         \
  "`description` varchar(2550) NOT NULL DEFAULT '',"                        \
  "`tags` varchar(2550) NOT NULL DEFAULT '',"                               \
  "`creator` varchar(255) NOT NULL DEFAULT '',"                             \
  "`createtime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"          \
  "PRIMARY KEY (`id`)"                                                      \
  ") ENGINE=InnoDB DEFAULT CHARSET=utf8;"

constexpr const char* kTableEnv = QOR_ENV_TABLE("env");
constexpr const char* kTableMode = QOR_ENV_TABLE("mode");

constexpr const char* kTableEnvDetail =
    "CREATE TABLE IF NOT EXISTS {db}.`env_detail` ("
    "`envid` INT(10),"
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`pointvalue` varchar(20000) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`envid`,`pointname`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableModeDetail =
    "CREATE TABLE IF NOT EXISTS {db}.`mode_detail` ("
    "`modeid` INT(10),"
    "`triggerTime` varchar(64) NOT NULL DEFAULT '',"
    "`triggerTimeType` INT(10) NOT NULL DEFAULT 0,"
    "`triggerTurn` INT(10) NOT NULL DEFAULT 0,"
    "`triggerEnvId` INT(10) NOT NULL DEFAULT -1,"
    "`triggerPointNameList` TEXT DEFAULT NULL,"
    "`triggerValue` varchar(255) NOT NULL DEFAULT ''"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableModeCalendar =
    "CREATE TABLE IF NOT EXISTS {db}.`mode_calendar` ("
    "`ofDate` datetime NOT NULL DEFAULT '2019-01-01 00:00:00',"
    "`modeid` INT(10) NOT NULL DEFAULT -1,"
    "`creator` varchar(255) NOT NULL DEFAULT '',"
    "`ofSystem` INT(10) NOT NULL DEFAULT -1,"
    "PRIMARY KEY (`ofDate`,`modeId`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableWeatherCalendar =
    "CREATE TABLE IF NOT EXISTS {db}.`weather_calendar` ("
    "`ofDate` datetime NOT NULL DEFAULT '2019-01-01 00:00:00',"
    "`calendar` TEXT DEFAULT NULL,"
    "`forcast` TEXT DEFAULT NULL,"
    "`realtime` TEXT DEFAULT NULL,"
    "`rawdata` TEXT DEFAULT NULL,"
    "`raw_update_time` datetime NOT NULL DEFAULT '2019-01-01 00:00:00',"
    "`unitproperty01` TEXT DEFAULT NULL,`unitproperty02` TEXT DEFAULT NULL,"
    "`unitproperty03` TEXT DEFAULT NULL,`unitproperty04` TEXT DEFAULT NULL,"
    "`unitproperty05` TEXT DEFAULT NULL,`unitproperty06` TEXT DEFAULT NULL,"
    "`unitproperty07` TEXT DEFAULT NULL,`unitproperty08` TEXT DEFAULT NULL,"
    "`unitproperty09` TEXT DEFAULT NULL,`unitproperty10` TEXT DEFAULT NULL,"
    "PRIMARY KEY (`ofDate`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableFix =
    "CREATE TABLE IF NOT EXISTS {db}.`fix` ("
    "`id` INT(10) NOT NULL DEFAULT 0,"
    "`title` varchar(1024) NOT NULL DEFAULT '',"
    "`reportTime` datetime NOT NULL DEFAULT '2019-01-01 00:00:00',"
    "`importance` INT(10),"
    "`urgent` INT(10),"
    "`content` TEXT DEFAULT NULL,"
    "`result` INT(10),"
    "`closeTime` datetime NOT NULL DEFAULT '2019-01-01 00:00:00',"
    "`attachments` varchar(1024) NOT NULL DEFAULT '',"
    "`ofEquipments` varchar(1024) NOT NULL DEFAULT '',"
    "`reportUser` varchar(255) NOT NULL DEFAULT '',"
    "`solveUser` varchar(1024) NOT NULL DEFAULT '',"
    "`specy` varchar(1024) NOT NULL DEFAULT '',"
    "`tags` varchar(1024) NOT NULL DEFAULT '',"
    "`energyEffects` INT(10),"
    "`unitproperty01` TEXT DEFAULT NULL,`unitproperty02` TEXT DEFAULT NULL,"
    "`unitproperty03` TEXT DEFAULT NULL,`unitproperty04` TEXT DEFAULT NULL,"
    "`unitproperty05` TEXT DEFAULT NULL,`unitproperty06` TEXT DEFAULT NULL,"
    "`unitproperty07` TEXT DEFAULT NULL,`unitproperty08` TEXT DEFAULT NULL,"
    "`unitproperty09` TEXT DEFAULT NULL,`unitproperty10` TEXT DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTablePageContainFix =
    "CREATE TABLE IF NOT EXISTS {db}.`page_contain_fix` ("
    "`pageId` VARCHAR(255) NOT NULL DEFAULT '',"
    "`fixId` INT(10) NOT NULL DEFAULT 0,"
    "`posX` INT(10),"
    "`posY` INT(10),"
    "`visible` INT(10),"
    "`unitproperty01` TEXT DEFAULT NULL,`unitproperty02` TEXT DEFAULT NULL,"
    "`unitproperty03` TEXT DEFAULT NULL,`unitproperty04` TEXT DEFAULT NULL,"
    "`unitproperty05` TEXT DEFAULT NULL,"
    "PRIMARY KEY (`pageId`,`fixId`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableFddWorkOrder =
    "CREATE TABLE IF NOT EXISTS {db}.`fdd_work_order` ("
    "`fddName` varchar(255) NOT NULL DEFAULT '',"
    "`opUserName` varchar(255) NOT NULL DEFAULT '',"
    "`opType` int(11) NOT NULL DEFAULT '0',"
    "`opContentData` varchar(1024) DEFAULT NULL,"
    "`orderId` int(10) unsigned NOT NULL DEFAULT '0',"
    "`modifyTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`detail` varchar(1024) DEFAULT NULL,"
    "`status` int(11) NOT NULL DEFAULT '0',"
    "`createTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`title` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`modifyTime`,`orderId`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kColumnsFddWorkOrderOwnUser =
    "ALTER TABLE {db}.`fdd_work_order` ADD COLUMN `ownUser` varchar(255);";
constexpr const char* kColumnsFddWorkOrderImg =
    "ALTER TABLE {db}.`fdd_work_order` ADD COLUMN `img` varchar(1024);";
constexpr const char* kColumnsFddWorkOrderIsKnowledge =
    "ALTER TABLE {db}.`fdd_work_order` ADD COLUMN `isKnowledge` int(11);";
constexpr const char* kColumnsFddWorkOrderDetailText =
    "ALTER TABLE {db}.`fdd_work_order` MODIFY COLUMN `detail` TEXT;";
constexpr const char* kColumnsFddWorkOrderAppointment =
    "ALTER TABLE {db}.`fdd_work_order` "
    "ADD COLUMN `isAppointment` int(11),"
    "ADD COLUMN `appointmentType` int(11),"
    "ADD COLUMN `appointmentTypeConfig` varchar(255),"
    "ADD COLUMN `appointmentParam` text,"
    "ADD COLUMN `appointmentParentId` int(11),"
    "ADD COLUMN `appointmentOpType` int(11),"
    "ADD COLUMN `appointmentRspTimeLimit` int(11),"
    "ADD COLUMN `appointmentAfterRsp` text;";

constexpr const char* kTableWorkOrderComment =
    "CREATE TABLE IF NOT EXISTS {db}.`work_order_comment` ("
    "`id` int(10) unsigned NOT NULL DEFAULT '0',"
    "`orderId` int(10) unsigned NOT NULL DEFAULT '0',"
    "`creator` varchar(255) NOT NULL DEFAULT '',"
    "`createTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`modifyTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`content` text,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kColumnsWorkOrderComment =
    "ALTER TABLE {db}.`work_order_comment` ADD COLUMN `img` varchar(1024);";

constexpr const char* kTableFddWorkOrderReadInfo =
    "CREATE TABLE {db}.`fdd_work_order_read_info` ("
    "`userId` int(10) unsigned NOT NULL DEFAULT '0',"
    "`orderId` int(10) unsigned NOT NULL DEFAULT '0',"
    "`readTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00'"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kColumnsFddWorkOrderReadInfo =
    "ALTER TABLE {db}.`fdd_work_order_read_info` "
    "ADD COLUMN `status` varchar(1024),"
    "ADD COLUMN `reserve01` varchar(1024),"
    "ADD COLUMN `reserve02` varchar(1024),"
    "ADD COLUMN `reserve03` varchar(1024),"
    "ADD COLUMN `reserve04` varchar(1024),"
    "ADD COLUMN `reserve05` varchar(1024);";

constexpr const char* kTableKnowledge =
    "CREATE TABLE {db}.`knowledge` ("
    "`id` int(10) unsigned NOT NULL DEFAULT '0',"
    "`title` varchar(1024) NOT NULL DEFAULT '',"
    "`pid` int(10) unsigned NOT NULL DEFAULT '0',"
    "`sort` int(10) unsigned NOT NULL DEFAULT '0',"
    "`tag` varchar(1024) DEFAULT NULL,"
    "`allowUsers` varchar(1024) DEFAULT NULL,"
    "`res01` varchar(1024) DEFAULT NULL,"
    "`res02` varchar(1024) DEFAULT NULL,"
    "`res03` varchar(1024) DEFAULT NULL,"
    "`res04` varchar(1024) DEFAULT NULL,"
    "`res05` varchar(1024) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableUserConfirm =
    "CREATE TABLE IF NOT EXISTS {db}.`user_confirm` ("
    "`id` int(11) NOT NULL DEFAULT '0',"
    "`title` varchar(1024) NOT NULL DEFAULT '',"
    "`content` text,"
    "`important` int(11) NOT NULL DEFAULT '0',"
    "`reason` varchar(1024) DEFAULT NULL,"
    "`category` varchar(1024) NOT NULL DEFAULT '',"
    "`creator` varchar(255) NOT NULL DEFAULT '',"
    "`create_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`valid_seconds` int(11) NOT NULL DEFAULT '0',"
    "`confirmer` varchar(255) DEFAULT NULL,"
    "`confirm_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`status` int(11) NOT NULL DEFAULT '0',"
    "`confirm_remark` text,"
    "`title_en` varchar(1024) DEFAULT NULL,"
    "`content_en` text,"
    "`reason_en` varchar(1024) DEFAULT NULL,"
    "`confirm_remark_en` text,"
    "`confirm_block_seconds` int(11) NOT NULL DEFAULT '0',"
    "`res01` varchar(1024) DEFAULT NULL,"
    "`res02` varchar(1024) DEFAULT NULL,"
    "`res03` varchar(1024) DEFAULT NULL,"
    "`res04` varchar(1024) DEFAULT NULL,"
    "`res05` varchar(1024) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// Equipment and asset register. The AUTO_INCREMENT starts continue the numbering of the
// register's shipped template data.
constexpr const char* kTableEquipAsset =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_asset` ("
    "`id` bigint(30) NOT NULL AUTO_INCREMENT,"
    "`equip_id` bigint(30) NOT NULL,"
    "`en_name` varchar(255) NOT NULL,"
    "`param_value` varchar(255) NOT NULL,"
    "`project_id` bigint(30) NOT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB AUTO_INCREMENT=2980 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipAssetFile =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_asset_file` ("
    "`id` bigint(30) NOT NULL AUTO_INCREMENT,"
    "`fileName` varchar(255) NOT NULL,"
    "`url` varchar(255) NOT NULL,"
    "`equip_id` bigint(30) NOT NULL,"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=37 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipAssetTmpl =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_asset_tmpl` ("
    "`id` bigint(30) NOT NULL AUTO_INCREMENT,"
    "`tmpl_def_id` bigint(30) NOT NULL,"
    "`cn_name` varchar(255) NOT NULL,"
    "`en_name` varchar(255) NOT NULL,"
    "`ui_type` tinyint(1) NOT NULL,"
    "`group_num` tinyint(1) NOT NULL DEFAULT '0',"
    "`sort_num` int(11) NOT NULL,"
    "`project_id` int(11) NOT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB AUTO_INCREMENT=364 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipAssetTmplDef =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_asset_tmpl_def` ("
    "`id` bigint(30) NOT NULL AUTO_INCREMENT,"
    "`name` varchar(30) NOT NULL,"
    "`project_id` bigint(30) NOT NULL,"
    "`describe` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB AUTO_INCREMENT=62 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipList =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_list` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`default_equipType` varchar(30) DEFAULT NULL,"
    "`projId` varchar(11) DEFAULT NULL,"
    "`name` varchar(50) DEFAULT NULL,"
    "`description` varchar(200) DEFAULT NULL,"
    "`online_addr` varchar(100) DEFAULT NULL,"
    "`maintenanceStatus` int(11) DEFAULT NULL,"
    "`repairStatus` int(11) DEFAULT NULL,"
    "`repairResponsiblePerson` varchar(15) DEFAULT NULL,"
    "`installLocation` varchar(50) DEFAULT NULL,"
    "`communicateStatus` int(11) DEFAULT NULL,"
    "`warningStatus` int(11) DEFAULT NULL,"
    "`area_id` varchar(50) DEFAULT NULL,"
    "`qrcode` varchar(200) DEFAULT NULL,"
    "`model_id` int(11) DEFAULT NULL,"
    "`system_id` varchar(11) DEFAULT NULL,"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=832 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipParam =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_param` ("
    "`id` int(11) NOT NULL AUTO_INCREMENT,"
    "`equip_id` int(11) NOT NULL,"
    "`paramCode` varchar(200) NOT NULL,"
    "`minValue` int(10) NOT NULL,"
    "`maxValue` int(10) NOT NULL,"
    "`paramUnit` varchar(200) NOT NULL,"
    "`paramName` varchar(100) DEFAULT NULL,"
    "`tmp` varchar(100) DEFAULT NULL,"
    "`paramCommand` varchar(1024) DEFAULT NULL,"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=4092 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipParamTmpl =
    "CREATE TABLE IF NOT EXISTS {db}.`equip_param_tmpl` ("
    "`id` int(11) NOT NULL AUTO_INCREMENT,"
    "`tmpl_def_id` int(11) NOT NULL,"
    "`paramName` varchar(200) NOT NULL,"
    "`paramCode` varchar(200) NOT NULL,"
    "`minValue` int(10) DEFAULT NULL,"
    "`maxValue` int(10) DEFAULT NULL,"
    "`paramUnit` varchar(10) DEFAULT NULL,"
    "`sort_num` int(11) NOT NULL DEFAULT '0',"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=249 DEFAULT CHARSET=utf8;";

constexpr const char* kTableSystemList =
    "CREATE TABLE {db}.`system_list` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`system_name` varchar(30) DEFAULT NULL,"
    "`system_desc` varchar(11) DEFAULT NULL,"
    "`createTime` datetime DEFAULT NULL,"
    "`system_img` varchar(200) DEFAULT NULL,"
    "`projId` varchar(100) DEFAULT NULL,"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=53 DEFAULT CHARSET=utf8;";

constexpr const char* kTableInspactArea =
    "CREATE TABLE {db}.`inspact_area` ("
    "`id` int(11) NOT NULL AUTO_INCREMENT,"
    "`areaName` varchar(200) DEFAULT NULL,"
    "`description` varchar(200) DEFAULT NULL,"
    "`seqno` int(10) DEFAULT NULL,"
    "`projId` varchar(200) DEFAULT NULL,"
    "`status` varchar(10) DEFAULT NULL,"
    "`img` varchar(100) DEFAULT NULL,"
    "PRIMARY KEY (`id`) USING BTREE"
    ") ENGINE=InnoDB AUTO_INCREMENT=41 DEFAULT CHARSET=utf8;";

constexpr const char* kTableEquipOperation =
    "CREATE TABLE {db}.`equip_operation` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`describe` varchar(200) NOT NULL DEFAULT '',"
    "`operate_time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`responsible_name` varchar(50) NOT NULL DEFAULT '',"
    "`project_id` varchar(11) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableAssetImg =
    "CREATE TABLE IF NOT EXISTS {db}.`asset_img` ("
    "`id` varchar(255) NOT NULL DEFAULT '',"
    "`type` varchar(255) NOT NULL DEFAULT '',"
    "`roomName` varchar(200) NOT NULL DEFAULT '',"
    "`equipAttr` varchar(200) NOT NULL DEFAULT '',"
    "`equipNo` varchar(200) NOT NULL DEFAULT '',"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableFixList =
    "CREATE TABLE IF NOT EXISTS {db}.`fix_list` ("
    "`id` int(11) NOT NULL DEFAULT '0',"
    "`urgent` varchar(255) DEFAULT NULL,"
    "`equip_id` int(11) NOT NULL DEFAULT '0',"
    "`position` varchar(255) DEFAULT NULL,"
    "`detail` text,"
    "`affect` varchar(255) DEFAULT NULL,"
    "`status` varchar(255) DEFAULT NULL,"
    "`contact_info` varchar(255) DEFAULT NULL,"
    "`occur_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`finish_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`remark` text,"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableMaintainList =
    "CREATE TABLE IF NOT EXISTS {db}.`maintain_list` ("
    "`id` int(11) NOT NULL DEFAULT '0',"
    "`equip_id` int(11) NOT NULL DEFAULT '0',"
    "`year` int(11) DEFAULT NULL,"
    "`record` text,"
    "`period` varchar(255) DEFAULT NULL,"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableInspectRecord =
    "CREATE TABLE IF NOT EXISTS {db}.`inspect_record` ("
    "`inspect_param_id` int(11) NOT NULL DEFAULT '0',"
    "`year` int(11) NOT NULL DEFAULT '0',"
    "`record_month` text,"
    "`record_quarter` text,"
    "`identity` varchar(255) NOT NULL DEFAULT '',"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`inspect_param_id`,`year`,`identity`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableInspectTemplateDef =
    "CREATE TABLE IF NOT EXISTS {db}.`inspect_template_def` ("
    "`template_id` int(11) NOT NULL DEFAULT '0',"
    "`id` int(11) NOT NULL DEFAULT '0',"
    "`param_name` varchar(255) DEFAULT NULL,"
    "`param_name_en` varchar(255) NOT NULL DEFAULT '',"
    "`tech_req` varchar(255) DEFAULT NULL,"
    "`tech_req_en` varchar(255) DEFAULT NULL,"
    "`inspect_method` varchar(255) DEFAULT NULL,"
    "`inspect_method_en` varchar(255) DEFAULT NULL,"
    "`replace_component` varchar(255) DEFAULT NULL,"
    "`replace_component_en` varchar(255) DEFAULT NULL,"
    "`period` int(11) DEFAULT NULL,"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`template_id`,`param_name_en`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// Scheduled maintenance.
constexpr const char* kTableCareUser =
    "CREATE TABLE {db}.`care_user` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`care_user` varchar(255) DEFAULT NULL,"
    "`care_id` varchar(255) DEFAULT NULL,"
    "`userid` varchar(255) DEFAULT NULL,"
    "`username` varchar(255) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableCareHistory =
    "CREATE TABLE {db}.`care_history` ("
    "`title` varchar(255) DEFAULT NULL,"
    "`operation_instruction` varchar(255) DEFAULT NULL,"
    "`description` varchar(255) DEFAULT NULL,"
    "`status` int(10) unsigned DEFAULT NULL,"
    "`attention` varchar(255) DEFAULT NULL,"
    "`createTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`id` int(10) unsigned NOT NULL DEFAULT '0',"
    "`deviceName` varchar(255) DEFAULT NULL,"
    "`selTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`checkContent` varchar(255) DEFAULT NULL,"
    "`projId` varchar(11) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableCareList =
    "CREATE TABLE IF NOT EXISTS {db}.`care_list` ("
    "`id` int(11) NOT NULL DEFAULT '0',"
    "`title` varchar(255) DEFAULT NULL,"
    "`operation_instruction` text,"
    "`description` varchar(255) DEFAULT NULL,"
    "`status` int(11) DEFAULT NULL,"
    "`attention` varchar(255) DEFAULT NULL,"
    "`createTime` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`deviceName` varchar(255) DEFAULT NULL,"
    "`selTime` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`checkContent` varchar(255) DEFAULT NULL,"
    "`resultStatus` int(11) DEFAULT NULL,"
    "`auditStatus` int(11) DEFAULT NULL,"
    "`deviceId` int(11) DEFAULT NULL,"
    "`projId` int(11) DEFAULT NULL,"
    "`exe_user_id` varchar(100) DEFAULT NULL,"
    "`update_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`create_user_id` varchar(100) DEFAULT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableCareDeal =
    "CREATE TABLE IF NOT EXISTS {db}.`care_deal` ("
    "`care_id` int(11) NOT NULL DEFAULT '0',"
    "`userid` varchar(100) NOT NULL DEFAULT '',"
    "`op_time` timestamp NOT NULL DEFAULT '0000-00-00 00:00:00',"
    "`op_type` int(11) DEFAULT NULL,"
    "`op_user_id` varchar(45) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// Presence and sign-in.
constexpr const char* kTableProjectOndutyStatus =
    "CREATE TABLE {db}.`project_onduty_status` ("
    "`cloudUserId` int(11) NOT NULL DEFAULT '0',"
    "`heartBeatTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`checkinTime` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`res01` varchar(1024) DEFAULT NULL,`res02` varchar(1024) DEFAULT NULL,"
    "`res03` varchar(1024) DEFAULT NULL,`res04` varchar(1024) DEFAULT NULL,"
    "`res05` varchar(1024) DEFAULT NULL,`res06` varchar(1024) DEFAULT NULL,"
    "`res07` varchar(1024) DEFAULT NULL,`res08` varchar(1024) DEFAULT NULL,"
    "`res09` varchar(1024) DEFAULT NULL,`res10` varchar(1024) DEFAULT NULL,"
    "PRIMARY KEY (`cloudUserId`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

constexpr const char* kTableToken =
    "CREATE TABLE {db}.`token` ("
    "`username` varchar(255) NOT NULL DEFAULT '',"
    "`token` varchar(255) NOT NULL DEFAULT '',"
    "`create_time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`type` int(11) NOT NULL DEFAULT '0',"
    "`res01` varchar(255) DEFAULT NULL,"
    "`res02` varchar(255) DEFAULT NULL,"
    "`res03` varchar(255) DEFAULT NULL,"
    "`res04` varchar(255) DEFAULT NULL,"
    "`res05` varchar(255) DEFAULT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// ---- Statement lists ---------------------------------------------------------------------------

constexpr const char* kCreateDatabasesList[] = {
    "CREATE DATABASE if not exists {db};",
    "CREATE DATABASE if not exists qorlog;",
};

constexpr const char* kCreateBaseTablesList[] = {
    kTableZaftinfo,
    kTableLog,
    kTableOperationRecord,
    kTablePointValueBuffer,
    kTableRealtimeInput,
    kTableRealtimeOutput,
    QOR_UNIT_TABLE("01"),
    QOR_UNIT_TABLE("02"),
    QOR_UNIT_TABLE("04"),
    QOR_UNIT_TABLE("05"),
    QOR_UNIT_TABLE("06"),
    QOR_UNIT_TABLE("07"),
    QOR_UNIT_TABLE("08"),
    QOR_UNIT_TABLE("09"),
    QOR_UNIT_TABLE("10"),
    kTableUserlistOnline,
    kTableWarningConfig,
    kTableWarningRecord,
    kTableFilestorage,
    kTableZaftuser,
    kTableZaftrole,
    kTableDtuSendBuffer,
    kTableDtuReceiveBuffer,
};

constexpr const char* kCreateRowsList[] = {
    "INSERT INTO {db}.`zaftinfo` (`infoname`,`incocontent`) VALUES ('version','2.3');",
    "INSERT INTO {db}.`userlist_online` (`username`,`userhost`,`priority`,`usertype`,`time`) "
    "VALUES ('operator','',0,'client','2014-01-06 11:21:46');",
    kRowDefaultUser,
    "INSERT INTO {db}.`unit01` (`unitproperty01`,`unitproperty02`) VALUES ('storehistory','1');",
};

constexpr const char* kWarningColumnsList[] = {
    "ALTER TABLE {db}.`warning_config` "
    "ADD COLUMN `script` varchar(2000),"
    "ADD COLUMN `OfPosition` varchar(255),"
    "ADD COLUMN `ofSystem` varchar(255),"
    "ADD COLUMN `ofDepartment` varchar(255),"
    "ADD COLUMN `ofGroup` varchar(255),"
    "ADD COLUMN `tag` varchar(1024),"
    "ADD COLUMN `id` INT;",
    "ALTER TABLE {db}.`warningrecord` "
    "ADD COLUMN `id` INT,"
    "ADD COLUMN `ruleId` INT,"
    "ADD COLUMN `OfPosition` varchar(255),"
    "ADD COLUMN `ofSystem` varchar(255),"
    "ADD COLUMN `ofDepartment` varchar(255),"
    "ADD COLUMN `ofGroup` varchar(255),"
    "ADD COLUMN `tag` varchar(1024);",
};

constexpr const char* kUpgrade23List[] = {
    kTableFilestorage,
    kTableZaftuser,
    kTableZaftrole,
    kRowDefaultUser,
};

constexpr const char* kUpgrade24List[] = {
    kTableDtuSendBuffer,
    kTableDtuReceiveBuffer,
    kTableDtuUpdateBuffer,
};

constexpr const char* kUpdateStep1List[] = {
    "CREATE DATABASE if not exists qorlog;",
    "ALTER TABLE {db}.`realtimedata_input` MODIFY COLUMN `pointvalue` varchar(20000) NOT NULL DEFAULT '';",
    "ALTER TABLE {db}.`realtimedata_output` MODIFY COLUMN `pointvalue` varchar(20000) NOT NULL DEFAULT '';",
};

constexpr const char* kUpdateStep2TablesList[] = {
    kTableLogicOutputPointRecord,
    kTableReportHistory,
};

constexpr const char* kUpdateStep3List[] = {
    "ALTER TABLE {db}.`warningrecord` "
    "ADD COLUMN `infodetail` varchar(2000),"
    "ADD COLUMN `unitproperty01` varchar(1024),"
    "ADD COLUMN `unitproperty02` varchar(1024),"
    "ADD COLUMN `unitproperty03` varchar(1024),"
    "ADD COLUMN `unitproperty04` varchar(1024),"
    "ADD COLUMN `unitproperty05` varchar(1024);",
    "ALTER TABLE {db}.`warning_config` ADD COLUMN `infodetail` varchar(2000);",
};

constexpr const char* kUpdateStep4LogicList[] = {
    kTableSysLogic,     kTableEnv,          kTableEnvDetail,       kTableMode,
    kTableModeDetail,   kTableModeCalendar, kTableWeatherCalendar,
};

constexpr const char* kUpdateStep4FixList[] = {
    kTableFix,
    kTablePageContainFix,
};

constexpr const char* kUpdateStep6List[] = {
    "ALTER TABLE {db}.`mode_detail` "
    "ADD COLUMN `actionOnce` INT(10),"
    "ADD COLUMN `reserve01` varchar(1024),"
    "ADD COLUMN `reserve02` varchar(1024),"
    "ADD COLUMN `reserve03` varchar(1024),"
    "ADD COLUMN `reserve04` varchar(1024),"
    "ADD COLUMN `reserve05` varchar(1024);",
    "UPDATE {db}.`zaftinfo` set `incocontent` = '4' where `infoname` = 'version';",
};

constexpr const char* kUpdateStep7TablesList[] = {
    kTableFddWorkOrder,
    kColumnsFddWorkOrderOwnUser,
    kTableEquipAsset,
    kTableEquipAssetFile,
    kTableEquipAssetTmpl,
    kTableEquipAssetTmplDef,
    kTableEquipList,
    kTableEquipParam,
    kTableEquipParamTmpl,
    kTableSystemList,
    kTableInspactArea,
    kTableEquipOperation,
    kTableCareUser,
    kTableCareHistory,
};

constexpr const char* kUpdateStep9TablesList[] = {
    kTableWorkOrderComment,
    kColumnsFddWorkOrderImg,
};

constexpr const char* kUpdateStep9WarningList[] = {
    "ALTER TABLE {db}.`warningrecord` "
    "ADD COLUMN `confirmRemark` varchar(2000),"
    "ADD COLUMN `confirmOpTime` timestamp,"
    "ADD COLUMN `ignoreStatus` int(10),"
    "ADD COLUMN `ignoreUser` varchar(255),"
    "ADD COLUMN `ignoreRemark` varchar(2000),"
    "ADD COLUMN `ignoreOpTime` timestamp,"
    "ADD COLUMN `ignoreToTime` timestamp,"
    "ADD COLUMN `closeStatus` int(10),"
    "ADD COLUMN `closeUser` varchar(255),"
    "ADD COLUMN `closeRemark` varchar(2000),"
    "ADD COLUMN `closeOpTime` timestamp;",
};

constexpr const char* kUpdateStep11List[] = {
    kTableFddWorkOrderReadInfo,
    kColumnsWorkOrderComment,
    kColumnsFddWorkOrderReadInfo,
    kTableKnowledge,
    kColumnsFddWorkOrderIsKnowledge,
    kColumnsFddWorkOrderDetailText,
    kColumnsFddWorkOrderAppointment,
};

constexpr const char* kUpdateStep13PresenceList[] = {
    kTableProjectOndutyStatus,
    kTableToken,
};

constexpr const char* kUpdateStep13TablesList[] = {
    kTableCareList,
    kTableCareDeal,
    kTableAssetImg,
    "ALTER TABLE {db}.`operation_record` "
    "ADD COLUMN `OptRemarkEn` TEXT,"
    "ADD COLUMN `res01` varchar(255),"
    "ADD COLUMN `res02` varchar(255),"
    "ADD COLUMN `res03` varchar(255),"
    "ADD COLUMN `res04` varchar(255),"
    "ADD COLUMN `res05` varchar(255);",
    kTableFixList,
    kTableMaintainList,
    kTableInspectRecord,
    kTableInspectTemplateDef,
    kTableUserConfirm,
};

// `siemense_tcp` carries short values only; every other collector may write long texts.
constexpr KindTable kKindTablesList[] = {
    {"modbus_equipment", 2560}, {"core_station", 2560}, {"dlt645", 2560},
    {"persagy_controller", 2560}, {"opcua", 2560}, {"thirdparty", 2560},
    {"bacnetpy", 2560},       {"siemense_tcp", 256},  {"obix", 2560},
    {"logix", 2560},          {"knx", 2560},          {"moxa_tcp_server", 2560},
    {"abslc", 2560},          {"dcim", 2560},         {"MitsublishPLC", 2560},
    {"MQTTEquipment", 2560},
};

constexpr const char* kAccountDatabasesList[] = {"qorlog", "Zaft_user", "zaftdata"};

constexpr AccountEntry kAccountsStep5List[] = {
    {"qorpysite", "%"}, {"qorpysite01", "%"}, {"qorpysite02", "%"},
    {"qorcore", "%"},   {"qorlogic", "%"},    {"qortask", "%"},
};

constexpr AccountEntry kAccountsStep8List[] = {
    {"qorpysite", "localhost"}, {"qorpysite01", "localhost"}, {"qorpysite02", "localhost"},
    {"qorcore", "localhost"},   {"qorlogic", "localhost"},    {"qortask", "localhost"},
    {"qorjobs", "%"},           {"qorjobs", "localhost"},
};

#undef QOR_UNIT_TABLE
#undef QOR_ENV_TABLE

}  // namespace

const StatementList kCreateDatabases{kCreateDatabasesList};
const StatementList kCreateBaseTables{kCreateBaseTablesList};
const StatementList kCreateRows{kCreateRowsList};
const StatementList kWarningColumns{kWarningColumnsList};

const StatementList kUpgrade23Group{kUpgrade23List};
const char* const kUpgrade23Version =
    "update {db}.`zaftinfo` set incocontent = '2.3' where infoname = 'version';";
const StatementList kUpgrade24Group{kUpgrade24List};
const char* const kUpgrade24Version =
    "update {db}.`zaftinfo` set incocontent = '2.4' where infoname = 'version';";

const char* const kKindInputTable =
    "CREATE TABLE IF NOT EXISTS {db}.`realtimedata_input_{kind}` ("
    "`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`pointvalue` varchar({width}) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`pointname`)"
    ") ENGINE=MEMORY DEFAULT CHARSET=utf8;";
const char* const kKindOutputTable =
    "CREATE TABLE IF NOT EXISTS {db}.`realtimedata_output_{kind}` ("
    "`pointname` varchar(255) NOT NULL DEFAULT '',"
    "`pointvalue` varchar({width}) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`pointname`)"
    ") ENGINE=MEMORY DEFAULT CHARSET=utf8;";
const std::span<const KindTable> kKindTables{kKindTablesList};

const StatementList kUpdateStep1{kUpdateStep1List};
const StatementList kUpdateStep2Tables{kUpdateStep2TablesList};
const StatementList kUpdateStep3{kUpdateStep3List};
const StatementList kUpdateStep4Logic{kUpdateStep4LogicList};
const StatementList kUpdateStep4Fix{kUpdateStep4FixList};
const StatementList kUpdateStep6{kUpdateStep6List};
const StatementList kUpdateStep7Tables{kUpdateStep7TablesList};
const StatementList kUpdateStep9Tables{kUpdateStep9TablesList};
const StatementList kUpdateStep9Warning{kUpdateStep9WarningList};
const StatementList kUpdateStep11{kUpdateStep11List};
const StatementList kUpdateStep13Presence{kUpdateStep13PresenceList};
const StatementList kUpdateStep13Tables{kUpdateStep13TablesList};

// The periodic buffer round updates one row per point by name; without an index every update
// scans the whole table. Readers see the same rows. A database that lacks the table (the engine
// cannot start without it) gets it first.
constexpr const char* kPointBufferIndexList[] = {
    "CREATE TABLE IF NOT EXISTS {db}.`point_value_buffer` ("
    "`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
    "`pointname` varchar(255) NOT NULL DEFAULT '0',"
    "`pointvalue` varchar(20000) NOT NULL DEFAULT '0'"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
    "CREATE INDEX IF NOT EXISTS `pointname` ON {db}.`point_value_buffer` (`pointname`);",
};
const StatementList kPointBufferIndex{kPointBufferIndexList};

const char* const kYearlyPushTable =
    "CREATE TABLE {yeardb}.`logic_push_record_{year}` ("
    "`id` varchar(64) NOT NULL DEFAULT '',"
    "`groupName` varchar(255) NOT NULL DEFAULT '',"
    "`logicSourceName` varchar(255) NOT NULL DEFAULT '',"
    "`content` varchar(1024) NOT NULL DEFAULT '',"
    "`reason` varchar(255) NOT NULL DEFAULT '',"
    "`occurTime` timestamp,"
    "`important` int(10) unsigned NOT NULL DEFAULT '1',"
    "`urgent` int(10) unsigned NOT NULL DEFAULT '1',"
    "`result` int(10) unsigned NOT NULL DEFAULT '0',"
    "`actTime` timestamp,"
    "`positionName` varchar(255) NOT NULL DEFAULT '',"
    "`remark` varchar(1024) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";
const char* const kYearlyPushColumns =
    "ALTER TABLE {yeardb}.`logic_push_record_{year}` "
    "ADD COLUMN `roomName` varchar(255),"
    "ADD COLUMN `equipType` varchar(255),"
    "ADD COLUMN `equipNo` varchar(255),"
    "ADD COLUMN `relatedPointNameList` varchar(1024),"
    "ADD COLUMN `reserve01` varchar(1024),"
    "ADD COLUMN `reserve02` varchar(1024),"
    "ADD COLUMN `reserve03` varchar(1024),"
    "ADD COLUMN `reserve04` varchar(1024),"
    "ADD COLUMN `reserve05` varchar(1024);";

const char* const kCreateAccount = "CREATE USER '{user}'@'{host}' IDENTIFIED BY '{password}';";
const char* const kGrantAllOnAllDatabases = "GRANT ALL PRIVILEGES ON *.* TO '{user}'@'{host}';";
const char* const kGrantOnDatabase =
    "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP ON {grantdb}.* TO '{user}'@'{host}';";
const char* const kGrantOnTargetIdentified =
    "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP ON {db}.* TO '{user}'@'{host}' "
    "IDENTIFIED BY '{password}';";
const std::span<const char* const> kAccountDatabases{kAccountDatabasesList};

const std::span<const AccountEntry> kAccountsStep5{kAccountsStep5List};
const std::span<const AccountEntry> kAccountsStep8{kAccountsStep8List};

}  // namespace schema
