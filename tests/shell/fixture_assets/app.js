console.log("app script, with ünïcode");
